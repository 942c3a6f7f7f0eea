// Execution: which elements of an argument array a remote call changed.
// The caller keeps a digest of the array's bytes per block as it was sent
// (not a copy of it), and the write-back compares the returned copy with
// the caller's array block by block, never holding a temporary as large as
// the array. A small array copied when sent, laid out in memory as the
// returned copy is, is compared and written through that memory, element by
// element. Leans on hashlib for the digests and on numpy for the views.
#include "nubera/overflow/execution/internal.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace nubera::overflow {
using namespace exec;

namespace exec {

namespace {

// Elements per block: 64 KiB of them, at least one. A block is the unit a
// change made by another thread during the remote run is told apart in.
constexpr Py_ssize_t kBlockBytes = 64 * 1024;

Py_ssize_t ssize_of(nb::handle value) {
    Py_ssize_t n = PyLong_AsSsize_t(value.ptr());
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return n;
}

// A buffer an object gives, released with it: C-contiguous, unless `take`
// asks for another layout; empty when the object gives none so.
class Memory {
public:
    Memory() = default;
    Memory(nb::handle array, bool writable) {
        take(array, PyBUF_C_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0));
    }
    ~Memory() { release(); }
    Memory(const Memory &) = delete;
    Memory &operator=(const Memory &) = delete;

    bool take(nb::handle obj, int flags) {
        release();
        if (PyObject_GetBuffer(obj.ptr(), &view_, flags) == 0) return true;
        PyErr_Clear();
        view_ = Py_buffer{};
        return false;
    }
    bool holds(Py_ssize_t len, Py_ssize_t itemsize) const {
        return view_.obj && view_.len == len && view_.itemsize == itemsize;
    }
    char *at(Py_ssize_t offset) const { return static_cast<char *>(view_.buf) + offset; }
    const Py_buffer &view() const { return view_; }

private:
    void release() {
        if (view_.obj) PyBuffer_Release(&view_);
        view_ = Py_buffer{};
    }
    Py_buffer view_{};
};

// An array's elements in C order, a block at a time, as bytes: straight from
// its memory when it is C-contiguous, else from a copy of that block alone.
class ElementBytes {
public:
    ElementBytes(nb::handle np, nb::handle array) {
        // A C-contiguous array whose elements numpy hands out as a buffer:
        // its memory as it is.
        if (PyObject_GetBuffer(array.ptr(), &whole_, PyBUF_C_CONTIGUOUS) == 0) {
            if (whole_.itemsize > 0 && whole_.len % whole_.itemsize == 0) {
                itemsize_ = whole_.itemsize;
                size_ = whole_.len / whole_.itemsize;
                return;
            }
            PyBuffer_Release(&whole_);
            whole_ = Py_buffer{};
        } else {
            PyErr_Clear();
        }
        plain_ = np.attr("asarray")(array);
        uint8_ = np.attr("uint8");
        itemsize_ = ssize_of(plain_.attr("itemsize"));
        size_ = ssize_of(plain_.attr("size"));
        if (truth(plain_.attr("flags").attr("c_contiguous")))
            take(plain_.attr("reshape")(-1).attr("view")(uint8_), whole_);
    }
    ~ElementBytes() {
        if (whole_.obj) PyBuffer_Release(&whole_);
        if (part_.obj) PyBuffer_Release(&part_);
    }
    ElementBytes(const ElementBytes &) = delete;
    ElementBytes &operator=(const ElementBytes &) = delete;

    Py_ssize_t size() const { return size_; }
    Py_ssize_t itemsize() const { return itemsize_; }

    // The bytes of elements [start, stop), valid until the next call.
    const char *block(Py_ssize_t start, Py_ssize_t stop) {
        if (whole_.obj) return static_cast<const char *>(whole_.buf) + start * itemsize_;
        if (part_.obj) PyBuffer_Release(&part_);
        nb::object slice = nb::steal(
            PySlice_New(nb::int_(start).ptr(), nb::int_(stop).ptr(), nullptr));
        if (!slice.is_valid()) throw nb::python_error();
        nb::object flat = plain_.attr("flat");
        nb::object copy = nb::steal(PyObject_GetItem(flat.ptr(), slice.ptr()));
        if (!copy.is_valid()) throw nb::python_error();
        take(copy.attr("view")(uint8_), part_);
        return static_cast<const char *>(part_.buf);
    }

private:
    static void take(nb::handle bytes, Py_buffer &view) {
        if (PyObject_GetBuffer(bytes.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
    }

    nb::object plain_, uint8_;
    Py_ssize_t itemsize_ = 0, size_ = 0;
    Py_buffer whole_{}, part_{};
};

template <typename Word>
void differ_words(const char *a, const char *b, Py_ssize_t count, char *out) {
    for (Py_ssize_t k = 0; k < count; ++k) {
        Word x, y;
        std::memcpy(&x, a + k * sizeof(Word), sizeof(Word));
        std::memcpy(&y, b + k * sizeof(Word), sizeof(Word));
        out[k] = x != y;
    }
}

// out[k] = whether element k differs in its bytes.
void differ(const char *a, const char *b, Py_ssize_t count, Py_ssize_t itemsize, char *out) {
    switch (itemsize) {
        case 1: return differ_words<uint8_t>(a, b, count, out);
        case 2: return differ_words<uint16_t>(a, b, count, out);
        case 4: return differ_words<uint32_t>(a, b, count, out);
        case 8: return differ_words<uint64_t>(a, b, count, out);
        default:
            for (Py_ssize_t k = 0; k < count; ++k)
                out[k] = std::memcmp(a + k * itemsize, b + k * itemsize, (size_t)itemsize) != 0;
    }
}

// Whether each element marked holds the same bytes in `a` as in `b`.
bool unchanged_where_marked(const char *a, const char *b, Py_ssize_t count, Py_ssize_t itemsize,
                            const char *marks) {
    for (Py_ssize_t k = 0; k < count; ++k)
        if (marks[k] && std::memcmp(a + k * itemsize, b + k * itemsize, (size_t)itemsize) != 0)
            return false;
    return true;
}

bool equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

Py_ssize_t block_elements(Py_ssize_t itemsize) {
    return itemsize >= kBlockBytes ? 1 : kBlockBytes / itemsize;
}

}  // namespace

ArrayDigest::ArrayDigest(nb::handle np, nb::handle array)
    : shape_(array.attr("shape")),
      dtype_(array.attr("dtype")),
      sha256_(nb::module_::import_("hashlib").attr("sha256")) {
    ElementBytes bytes(np, array);
    Py_ssize_t n = bytes.size(), itemsize = bytes.itemsize();
    if (itemsize <= 0) return;
    Py_ssize_t step = block_elements(itemsize);
    for (Py_ssize_t start = 0; start < n; start += step) {
        Py_ssize_t stop = std::min(n, start + step);
        blocks_.push_back(digest(bytes.block(start, stop), (stop - start) * itemsize));
    }
}

bool ArrayDigest::describes(nb::handle shape, nb::handle dtype) const {
    return equal(shape_, shape) && equal(dtype_, dtype);
}

bool ArrayDigest::block_holds(size_t index, const char *data, Py_ssize_t size) const {
    return index < blocks_.size() && blocks_[index] == digest(data, size);
}

// hashlib lets go of the interpreter's lock while it hashes a block.
std::string ArrayDigest::digest(const char *data, Py_ssize_t size) const {
    nb::object view = nb::steal(
        PyMemoryView_FromMemory(const_cast<char *>(data), size, PyBUF_READ));
    if (!view.is_valid()) throw nb::python_error();
    nb::object d = sha256_(view).attr("digest")();
    return std::string(PyBytes_AS_STRING(d.ptr()), (size_t)PyBytes_GET_SIZE(d.ptr()));
}

// The elements of an array's returned copy whose bytes differ from those
// sent, and in `taken` what was sent of them (packed in C order, of the
// array's dtype). A small array's copy tells them element by element, and an
// element both the call and another thread changed during the remote run
// refuses the write-back. With a digest, a block the caller's array still
// holds as sent is compared with it (read once into a block of our own, so a
// thread writing meanwhile cannot come between the test and the comparison),
// one the call left as sent changes nothing, and a block both changed refuses
// the write-back. With neither, the caller's array stands for what was sent.
// A null object when the elements cannot be compared, and the whole array is
// copied.
nb::object changed_elements(nb::handle local, nb::handle remote, const SentState *sent,
                            nb::object &taken) {
    nb::object np = mod_attr("_numpy")();
    if (np.is_none() || !PyObject_TypeCheck(remote.ptr(), (PyTypeObject *)np.attr("ndarray").ptr()))
        return nb::object();
    bool changed_meanwhile = false;
    nb::object mask;
    try {
        // Object elements are references: their bytes say nothing.
        nb::object shape = local.attr("shape"), dtype = local.attr("dtype");
        if (!equal(shape, remote.attr("shape")) || !equal(dtype, remote.attr("dtype")) ||
            truth(dtype.attr("hasobject")))
            return nb::object();
        const ArrayDigest *digest = sent ? sent->digest_of(local) : nullptr;
        if (digest && !digest->describes(shape, dtype)) digest = nullptr;
        nb::object base = sent ? sent->find(local) : nb::object();
        if (base.is_valid() &&
            (!equal(base.attr("shape"), shape) || !equal(base.attr("dtype"), dtype)))
            base = nb::object();
        if (!base.is_valid() && !digest) base = nb::borrow(local);
        if (base.is_valid()) digest = nullptr;
        ElementBytes mine(np, base.is_valid() ? base : local), theirs(np, remote);
        Py_ssize_t n = mine.size(), itemsize = mine.itemsize();
        if (itemsize <= 0) return nb::object();
        // With a copy of what was sent, the caller's array as it is now: an
        // element the call changed must still hold what was sent there.
        std::optional<ElementBytes> now;
        if (base.is_valid() && !base.is(local)) now.emplace(np, local);
        if (now && (now->size() != n || now->itemsize() != itemsize)) return nb::object();
        nb::object flags = np.attr("zeros")(n, np.attr("bool_"));
        // Without a copy of what was sent, `mine` is the caller's memory: each
        // block is read once, into `block`, and only that reading is used.
        bool live = !base.is_valid() || base.is(local);
        std::string block;
        // What was sent of the marked elements, packed: room for all of
        // them, of which only what is written is ever resident.
        nb::object packed = np.attr("empty")(n * itemsize, np.attr("uint8"));
        Memory flag_bytes(flags, true), packed_bytes(packed, true);
        if (!flag_bytes.holds(n, 1) || !packed_bytes.holds(n * itemsize, 1)) return nb::object();
        char *marks = flag_bytes.at(0), *into = packed_bytes.at(0);
        Py_ssize_t filled = 0;
        Py_ssize_t step = block_elements(itemsize);
        for (Py_ssize_t start = 0, index = 0; start < n; start += step, ++index) {
            Py_ssize_t stop = std::min(n, start + step), count = stop - start;
            const char *l = mine.block(start, stop), *r = theirs.block(start, stop);
            size_t bytes = (size_t)(count * itemsize);
            if (live) {
                block.assign(l, bytes);
                l = block.data();
            }
            if (digest) {
                if (!digest->block_holds((size_t)index, l, (Py_ssize_t)bytes)) {
                    // Another writer changed the block: the call must
                    // have left it as sent, even where both wrote the
                    // same bytes (two `+= 1` are not one).
                    if (digest->block_holds((size_t)index, r, (Py_ssize_t)bytes)) continue;
                    changed_meanwhile = true;
                    break;
                }
                if (std::memcmp(l, r, bytes) == 0) continue;  // nothing to write
            }
            {
                nb::gil_scoped_release unlocked;
                differ(l, r, count, itemsize, marks + start);
            }
            if (now && !unchanged_where_marked(now->block(start, stop), l, count, itemsize,
                                               marks + start)) {
                changed_meanwhile = true;
                break;
            }
            for (Py_ssize_t k = 0; k < count; ++k) {
                if (!marks[start + k]) continue;
                std::memcpy(into + filled, l + k * itemsize, (size_t)itemsize);
                filled += itemsize;
            }
        }
        if (!changed_meanwhile) {
            nb::object used = nb::steal(PySlice_New(nullptr, nb::int_(filled).ptr(), nullptr));
            if (!used.is_valid()) throw nb::python_error();
            nb::object part = nb::steal(PyObject_GetItem(packed.ptr(), used.ptr()));
            if (!part.is_valid()) throw nb::python_error();
            taken = part.attr("view")(dtype);
            mask = flags.attr("reshape")(shape);
        }
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        return nb::object();
    }
    if (changed_meanwhile) raise_sync_error("write-back of an object changed meanwhile");
    return mask;
}

}  // namespace exec
}  // namespace nubera::overflow

namespace nubera::overflow::exec {

namespace {}  // namespace

bool raw_changes(Step &step, const SentState *sent) {
    if (!sent || step.shape_before.is_valid()) return false;
    nb::object base = sent->find(step.local);
    if (!base.is_valid()) return false;
    nb::object np = mod_attr("_numpy")();
    if (np.is_none()) return false;
    PyTypeObject *ndarray = (PyTypeObject *)np.attr("ndarray").ptr();
    if (Py_TYPE(step.local.ptr()) != ndarray || Py_TYPE(step.remote.ptr()) != ndarray ||
        Py_TYPE(base.ptr()) != ndarray)
        return false;
    nb::object shape = step.local.attr("shape"), dtype = step.local.attr("dtype");
    if ((!step.same_layout &&
         (!equal(shape, step.remote.attr("shape")) || !equal(dtype, step.remote.attr("dtype")))) ||
        !equal(shape, base.attr("shape")) || !equal(dtype, base.attr("dtype")) ||
        truth(dtype.attr("hasobject")))
        return false;
    Memory mine(step.local, true), sent_as(base, false), theirs(step.remote, false);
    const Py_buffer &v = mine.view();
    if (!v.obj || v.itemsize <= 0 || v.len % v.itemsize != 0 || !sent_as.holds(v.len, v.itemsize) ||
        !theirs.holds(v.len, v.itemsize))
        return false;
    Py_ssize_t n = v.len / v.itemsize;
    nb::object mask = nb::steal(PyBytes_FromStringAndSize(nullptr, n));
    if (!mask.is_valid()) throw nb::python_error();
    char *marks = PyBytes_AS_STRING(mask.ptr());
    differ(sent_as.at(0), theirs.at(0), n, v.itemsize, marks);
    // Another thread wrote an element the call changed too since it was sent.
    if (!unchanged_where_marked(mine.at(0), sent_as.at(0), n, v.itemsize, marks))
        raise_sync_error("write-back of an object changed meanwhile");
    step.mask = std::move(mask);
    step.raw = true;
    return true;
}

namespace {

// Calls `move(element offset, packed offset, size)` for each marked element.
template <class Move>
void each_marked(const Step &step, nb::handle array, bool writable, Move move) {
    const char *marks = PyBytes_AS_STRING(step.mask.ptr());
    Py_ssize_t n = PyBytes_GET_SIZE(step.mask.ptr());
    Memory memory(array, writable);
    const Py_buffer &v = memory.view();
    if (!v.obj || v.itemsize <= 0 || v.len != n * v.itemsize) {
        PyErr_SetString(PyExc_ValueError, "array layout changed meanwhile");
        throw nb::python_error();
    }
    Py_ssize_t size = v.itemsize, packed = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!marks[i]) continue;
        Py_ssize_t run = i;  // a run of marked elements moves at once
        while (run < n && marks[run]) ++run;
        move(memory.at(i * size), packed, (run - i) * size);
        packed += (run - i) * size;
        i = run - 1;
    }
}

}  // namespace

namespace {

// Bytes laid out in C order, one after the other: an object's own buffer,
// or that of a C-contiguous copy of an array's elements as bytes.
class FlatBytes {
public:
    FlatBytes(nb::handle np, nb::handle obj) {
        if (memory_.take(obj, PyBUF_C_CONTIGUOUS)) return;
        keep_ = np.attr("ascontiguousarray")(obj).attr("reshape")(-1).attr("view")(
            np.attr("uint8"));
        memory_.take(keep_, PyBUF_SIMPLE);
    }

    bool usable() const { return memory_.view().obj != nullptr; }
    const char *data() const { return memory_.at(0); }
    Py_ssize_t size() const { return memory_.view().len; }

private:
    nb::object keep_;  // before `memory_`, which lets go of its buffer first
    Memory memory_;
};

// An array's memory to write elements into, with its strides: its own, or,
// for a dtype the buffer protocol does not carry (datetimes), that of a raw
// view of it with the same element size. Empty when it cannot be written.
class WritableElements {
public:
    WritableElements(nb::handle np, nb::handle array) {
        const int flags = PyBUF_STRIDES | PyBUF_WRITABLE;
        if (memory_.take(array, flags)) return;
        try {
            nb::object raw = np.attr("dtype")("V" +
                                              std::to_string(ssize_of(array.attr("itemsize"))));
            keep_ = np.attr("ndarray").attr("view")(array, raw, np.attr("ndarray"));
        } catch (nb::python_error &e) {
            if (!is_exception(e)) throw;
            return;
        }
        memory_.take(keep_, flags);
    }

    bool usable() const {
        const Py_buffer &v = memory_.view();
        return v.obj && v.itemsize > 0 && !v.suboffsets;
    }
    Py_ssize_t count() const { return memory_.view().len / itemsize(); }
    Py_ssize_t itemsize() const { return memory_.view().itemsize; }

    // Calls `visit(address, k)` for each element k in C order that `marks`
    // (one byte per element) sets.
    template <class Visit>
    void each_marked(const char *marks, Visit visit) const {
        const Py_buffer &v = memory_.view();
        char *at = memory_.at(0);
        Py_ssize_t n = count(), size = itemsize();
        if (PyBuffer_IsContiguous(&v, 'C')) {
            for (Py_ssize_t k = 0; k < n; ++k)
                if (marks[k]) visit(at + k * size, k);
            return;
        }
        std::vector<Py_ssize_t> index((size_t)v.ndim, 0);
        for (Py_ssize_t k = 0; k < n; ++k) {
            if (marks[k]) visit(at, k);
            for (int d = v.ndim - 1; d >= 0; --d) {  // the next element in C order
                at += v.strides[d];
                if (++index[(size_t)d] < v.shape[d]) break;
                at -= v.strides[d] * v.shape[d];
                index[(size_t)d] = 0;
            }
        }
    }

private:
    nb::object keep_;  // before `memory_`, which lets go of its buffer first
    Memory memory_;
};

// An array step's memory: the caller's array, the step's marks (a byte per
// element), what was sent of the marked elements and the worker's whole copy;
// usable when each gives its memory and their sizes fit one another.
struct MarkedStep {
    MarkedStep(nb::handle np, nb::handle array, nb::handle mask, nb::handle taken,
               nb::handle remote)
        : mine(np, array), marks(np, mask), before(np, taken), theirs(np, remote) {}
    bool usable() const {
        return mine.usable() && marks.usable() && before.usable() && theirs.usable() &&
               marks.size() == mine.count() && theirs.size() == mine.count() * mine.itemsize();
    }
    WritableElements mine;
    FlatBytes marks, before, theirs;
};

}  // namespace

std::optional<bool> write_marked_if_held(nb::handle array, nb::handle mask, nb::handle taken,
                                         nb::handle remote) {
    nb::object np = mod_attr("_numpy")();
    if (np.is_none()) return std::nullopt;
    MarkedStep step(np, array, mask, taken, remote);
    if (!step.usable()) return std::nullopt;
    auto &[mine, marks, before, theirs] = step;
    Py_ssize_t size = mine.itemsize();
    // From here to the last element written no Python code runs and the
    // interpreter's lock stays held: no other thread comes between the test
    // and the write (a numpy copy would let go of the lock between them).
    const char *flags = marks.data();
    Py_ssize_t offset = 0;
    bool held = true;
    mine.each_marked(flags, [&](const char *at, Py_ssize_t) {
        held = held && offset + size <= before.size() &&
               std::memcmp(at, before.data() + offset, (size_t)size) == 0;
        offset += size;
    });
    if (!held || offset != before.size()) return false;
    mine.each_marked(flags, [&](char *at, Py_ssize_t k) {
        std::memcpy(at, theirs.data() + k * size, (size_t)size);
    });
    return true;
}

std::optional<Py_ssize_t> put_back_marked(nb::handle array, nb::handle mask, nb::handle taken,
                                          nb::handle remote) {
    nb::object np = mod_attr("_numpy")();
    if (np.is_none()) return std::nullopt;
    MarkedStep step(np, array, mask, taken, remote);
    if (!step.usable()) return std::nullopt;
    auto &[mine, marks, before, theirs] = step;
    Py_ssize_t n = mine.count(), size = mine.itemsize();
    Py_ssize_t marked = 0;
    for (Py_ssize_t k = 0; k < n; ++k) marked += marks.data()[k] != 0;
    if (marked * size != before.size()) return std::nullopt;
    // As the write: no Python code runs and the interpreter's lock stays
    // held from each element's test to its write.
    Py_ssize_t offset = 0, kept = 0;
    mine.each_marked(marks.data(), [&](char *at, Py_ssize_t k) {
        if (std::memcmp(at, theirs.data() + k * size, (size_t)size) == 0)
            std::memcpy(at, before.data() + offset, (size_t)size);
        else
            ++kept;  // written again since: another writer's
        offset += size;
    });
    return kept;
}

nb::object packed_elements(const Step &step, nb::handle array) {
    std::string out;
    each_marked(step, array, false,
                [&](const char *at, Py_ssize_t, Py_ssize_t size) { out.append(at, (size_t)size); });
    PyObject *bytes = PyBytes_FromStringAndSize(out.data(), (Py_ssize_t)out.size());
    if (!bytes) throw nb::python_error();
    return nb::steal(bytes);
}

void unpack_elements(const Step &step, nb::handle array, nb::handle packed) {
    const char *from = PyBytes_AS_STRING(packed.ptr());
    Py_ssize_t have = PyBytes_GET_SIZE(packed.ptr());
    each_marked(step, array, true, [&](char *at, Py_ssize_t offset, Py_ssize_t size) {
        if (offset + size > have) {
            PyErr_SetString(PyExc_ValueError, "array layout changed meanwhile");
            throw nb::python_error();
        }
        std::memcpy(at, from + offset, (size_t)size);
    });
}

}  // namespace nubera::overflow::exec
