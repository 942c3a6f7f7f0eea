// How a module's public names look to the tools Python users read them
// with: inspect.signature(), help(), star-import and pickle. nanobind's own
// function objects carry their signature only as text, which inspect cannot
// read, and are neither functions nor method descriptors to pydoc; each
// public one is put behind a small function object that reads that text
// (annotations as written, defaults as values), binds like a function when
// it is a method, pickles by name, and words a call that fits no signature as
// Python's own functions do ("f() got an unexpected keyword argument 'x'").
#pragma once
#include <nanobind/nanobind.h>

#include <initializer_list>

namespace nubera::publish {
namespace nb = nanobind;

// Publishes every public name of `m` (no leading underscore): a nanobind
// function becomes a function object as above; a class of the module gets a
// `__signature__` made from its __init__ (self left out) and its public
// nanobind methods, and its __init__, __enter__, __exit__, __getstate__,
// __setstate__ and __post_init__, become function objects that bind. Done after the
// module's names are all set. When the stub generator imports the module,
// nothing is replaced: it reads nanobind's own functions.
void module(nb::module_ &m);

// Likewise, with `__all__` set to `names` first: what star-import binds and
// help() lists.
void module(nb::module_ &m, std::initializer_list<const char *> names);

// What module() makes of a public class, for one whose name is private but
// whose objects callers are given (a class returned, not constructed).
void given_class(nb::handle cls);

// The class's `__signature__`, read from `text` ("def __init__(self, ...)")
// when it is first looked at, for a class whose __init__ nanobind did not make.
void class_signature(nb::handle cls, const char *text);

// `target` (a nanobind function taking self first) as a method of `owner`
// named `name`: what module() makes of a class's methods, for an __init__
// put into a class namespace before the class exists.
nb::object method(nb::handle target, nb::handle module_name, const char *qualname);

}  // namespace nubera::publish
