// Module attributes made at their first use: names whose values need an
// import that costs more than the rest of the module's own import (records
// made with dataclasses, a logger, re-exported standard modules). The
// module's `__getattr__` makes a group of them on its first lookup and keeps
// them in the module dict; its `__dir__` lists them from the start, so dir(),
// help(), star-import and pickling see the module as if they were made at
// import. Under the stub generator every group is made where it is added,
// so the stub lists the names in their order of old.
#pragma once
#include <nanobind/nanobind.h>

#include <functional>
#include <utility>
#include <vector>

namespace nubera::lazy {
namespace nb = nanobind;

// The names of a group and their values, in the order they are set.
using Made = std::vector<std::pair<const char *, nb::object>>;
// Makes the values of a group (may run Python code and switch threads).
using Maker = std::function<Made(nb::handle module)>;
// Runs on the group's values just before they are put in the module dict
// (e.g. to keep a made class for native fast paths), so no lookup can see a
// value before it has run; it must not run Python code that could let
// another thread in. An error leaves the group unmade.
using Published = std::function<void(const Made &values)>;

// Adds a group to the module `m`: its `names` are made together by `maker`
// at the first lookup of any. `listed`: dir() shows the names before they
// are made. Call install() after the last add().
void add(nb::module_ &m, std::vector<const char *> names, Maker maker,
         Published published = nullptr, bool listed = true);

// Sets the module's `__getattr__` (names it lacks: a group's name makes its
// group, any other raises AttributeError as the interpreter words it) and
// `__dir__`.
void install(nb::module_ &m);

// The module attribute `name` now, made first when it is a group's name not
// made yet; null (no error set) when the module has no such attribute.
nb::object get(nb::handle module, nb::handle name);
// The same for the module of this extension.
nb::object get(nb::handle name);

// Whether the group holding `name` was made (false for names of no group).
bool made(const char *name);

}  // namespace nubera::lazy
