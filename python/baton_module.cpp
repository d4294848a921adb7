// The Python module `baton` over libbaton's C API.  Inputs are any object
// with a contiguous buffer (bytes, bytearray, memoryview); the GIL is
// released while a stream is decoded or compressed and while an image is
// loaded, and the input's buffer stays exported meanwhile, so a bytearray
// cannot be resized under the call.  Every refusal raises a subclass of
// baton.Error whose `status` and `message` are the library's.
#include <pybind11/pybind11.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "baton/baton.h"

namespace py = pybind11;

namespace {

// ----- errors -----

struct ErrorClass {
  const char* name;
  PyObject* extra_base;  // a built-in exception it also is, or null
  const char* doc;
};

// One entry for each status with a class of its own; the module's init walks the map to create the
// types. A status without an entry can still be raised, because Raise falls back to baton.Error.
std::map<baton_status, ErrorClass> ErrorClasses() {
  return {
      {BATON_ERR_INVALID_ARGUMENT, {"InvalidArgumentError", PyExc_ValueError, "An argument the library refuses."}},
      {BATON_ERR_NOT_A_STREAM, {"NotAStreamError", nullptr, "Fewer bytes than the 8-byte stream header."}},
      {BATON_ERR_TRUNCATED, {"TruncatedError", nullptr, "The header promises more bytes than the data holds."}},
      {BATON_ERR_TOO_LARGE, {"TooLargeError", nullptr, "A size above max_size, or an input of 4 GiB or more."}},
      {BATON_ERR_BUFFER_TOO_SMALL, {"BufferTooSmallError", nullptr, "An output buffer too small."}},
      {BATON_ERR_CORRUPT, {"CorruptError", nullptr, "The stream does not decode with the variant (or either)."}},
      {BATON_ERR_AMBIGUOUS, {"AmbiguousError", nullptr, "Both variants decode the stream, to different bytes."}},
      {BATON_ERR_IMAGE, {"ImageError", nullptr, "The image loader refused the image; `facts` says why."}},
      {BATON_ERR_OUT_OF_MEMORY, {"OutOfMemoryError", PyExc_MemoryError, "An allocation failed."}},
      {BATON_ERR_INTERNAL, {"InternalError", nullptr, "A fault of the library itself."}},
  };
}

// The classes, created once at import and kept by the module.
std::map<baton_status, PyObject*> error_types;
// Null until the module's init sets it. This pointer and those in error_types are owned references
// held for the life of the process, so Raise can use them without taking ownership.
PyObject* error_base = nullptr;

// Builds an instance of the class for `status`, hangs the attributes on it, makes it Python's
// pending error and unwinds by a C++ throw. It touches Python objects throughout, so the GIL must
// be held: callers leave their unlocked block first.
[[noreturn]] void Raise(baton_status status, const std::string& detail, py::object facts = py::none()) {
  const auto found = error_types.find(status);
  PyObject* type = found == error_types.end() ? error_base : found->second;
  // A detail of "decompress" with BATON_ERR_CORRUPT gives "decompress: the stream does not
  // decode".
  const std::string message = detail.empty() ? baton_status_string(status)
                                             : detail + ": " + baton_status_string(status);
  // The instance is made here, not left to Python, so that the attributes can be set before anyone
  // catches it.
  py::object error = py::reinterpret_borrow<py::object>(type)(message);
  error.attr("status") = static_cast<int>(status);
  error.attr("message") = message;
  if (!facts.is_none()) error.attr("facts") = facts;
  // Must come before the throw, since error_already_set picks up the pending Python error when it
  // is constructed.
  PyErr_SetObject(type, error.ptr());
  throw py::error_already_set();
}

void Check(baton_status status, const std::string& detail) {
  if (status != BATON_OK) Raise(status, detail);
}

// ----- inputs -----

// The contiguous bytes of `data`, exported for as long as this lives.
class InputBytes {
 public:
  explicit InputBytes(const py::object& data) {
    // PyBUF_SIMPLE asks for plain contiguous bytes. On failure Python's own error is already set
    // and is passed on; the destructor does not run for a constructor that throws, so no release
    // is attempted.
    if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  }
  // Releasing needs the GIL. Callers declare the InputBytes outside the unlocked block, so the
  // lock is held again by the time this runs.
  ~InputBytes() { PyBuffer_Release(&view_); }
  // A copy would release the same export twice.
  InputBytes(const InputBytes&) = delete;
  InputBytes& operator=(const InputBytes&) = delete;
  const void* data() const { return view_.buf; }
  size_t size() const { return static_cast<size_t>(view_.len); }

 private:
  Py_buffer view_{};
};

int ParseVariant(const py::object& variant, bool allow_auto) {
  if (allow_auto && py::isinstance<py::str>(variant) && variant.cast<std::string>() == "auto") {
    return BATON_VARIANT_AUTO;
  }
  // A bool is an int in Python, so it has to be excluded explicitly; True then gets the same
  // message as any other wrong value.
  if (py::isinstance<py::int_>(variant) && !py::isinstance<py::bool_>(variant)) {
    const long value = variant.cast<long>();
    if (value == BATON_VARIANT_4 || value == BATON_VARIANT_5) return static_cast<int>(value);
  }
  // Passing 6 to compress gives "variant 6 is not 4 or 5: invalid argument". The repr keeps a
  // string apart from a number: "4" in quotes is refused and shown with its quotes.
  Raise(BATON_ERR_INVALID_ARGUMENT,
        "variant " + py::repr(variant).cast<std::string>() + (allow_auto ? " is not 4, 5 or \"auto\"" : " is not 4 or 5"));
}

int ParseLevel(const std::string& level) {
  if (level == "fast") return BATON_LEVEL_FAST;
  if (level == "best") return BATON_LEVEL_BEST;
  Raise(BATON_ERR_INVALID_ARGUMENT, "level \"" + level + "\" is not \"fast\" or \"best\"");
}

uint64_t ParseSize(const py::int_& size, const char* name) {
  // Compared as Python integers, which works at any magnitude, so a negative size gets this
  // message and not a conversion error.
  if (size < py::int_(0)) Raise(BATON_ERR_INVALID_ARGUMENT, std::string(name) + " is negative");
  return size.cast<uint64_t>();
}

// A bytes object of `size` bytes to be filled, or MemoryError.
py::bytes NewBytes(size_t size) {
  // A null source leaves the contents uninitialised, so the caller must fill the object, or shrink
  // it to the filled part, before Python code sees it.
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (bytes == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(bytes);
}

// Bytes objects are immutable to Python, so writing through this pointer is allowed only while the
// object is new from NewBytes and nobody else holds it.
char* BytesData(const py::bytes& bytes) { return PyBytes_AS_STRING(bytes.ptr()); }

// ----- streams -----

py::bytes Decompress(const py::object& data, const py::object& variant_arg, const py::int_& max_size_arg) {
  const int variant = ParseVariant(variant_arg, true);
  const uint64_t max_size = ParseSize(max_size_arg, "max_size");
  const InputBytes input(data);
  // A size query first: the header's checks, max_size among them, come
  // before the output is allocated.
  size_t size = 0;
  // No room is offered, so a stream with output that passes the checks answers
  // BATON_ERR_BUFFER_TOO_SMALL and stores its size: a header promising 100 bytes sets `size` to
  // 100.
  baton_status status = baton_decompress(input.data(), input.size(), variant, max_size, nullptr, 0, &size, nullptr);
  // Success without any room means the decompressed size is 0, so the empty result is complete and
  // no second call is needed.
  if (status == BATON_OK) return py::bytes();
  if (status != BATON_ERR_BUFFER_TOO_SMALL) Raise(status, "decompress");
  py::bytes output = NewBytes(size);
  char* out = BytesData(output);
  {
    // No Python API may be used until this block ends, which is why the pointers were taken before
    // it and Check stands after it.
    py::gil_scoped_release unlocked;
    status = baton_decompress(input.data(), input.size(), variant, max_size, out, size, nullptr, nullptr);
  }
  Check(status, "decompress");
  return output;
}

py::bytes Compress(const py::object& data, const py::object& variant_arg, const std::string& level_arg,
                   const py::object& threads_arg) {
  const int variant = ParseVariant(variant_arg, false);
  const int level = ParseLevel(level_arg);
  // 0 is what None turns into, leaving the number to the library; an explicit 0 is refused below.
  unsigned threads = 0;
  if (!threads_arg.is_none()) {
    const long value = threads_arg.cast<long>();
    if (value < 1) Raise(BATON_ERR_INVALID_ARGUMENT, "threads must be 1 or more, or None");
    threads = static_cast<unsigned>(value);
  }
  const InputBytes input(data);
  // Refused before the bound is computed, so an input over the limit costs no allocation.
  if (input.size() > UINT32_MAX) Raise(BATON_ERR_TOO_LARGE, "compress");
  const uint64_t bound = baton_compress_bound(input.size());
  // The bound is a worst case far above what is written; the pages beyond
  // the stream are never touched, and the object shrinks to the stream.
  py::bytes output = NewBytes(static_cast<size_t>(bound));
  char* out = BytesData(output);
  size_t written = 0;
  baton_status status;
  {
    py::gil_scoped_release unlocked;
    status = baton_compress(input.data(), input.size(), variant, level, threads, out, bound, &written);
  }
  Check(status, "compress");
  // The resize needs the only reference and may move the object, so `output` gives up its
  // ownership first. On failure the call frees the object and sets the error itself, leaving
  // nothing to release here.
  PyObject* resized = output.release().ptr();
  if (_PyBytes_Resize(&resized, static_cast<Py_ssize_t>(written)) != 0) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(resized);
}

py::dict StreamInfo(const py::object& data, const py::int_& max_size_arg) {
  const uint64_t max_size = ParseSize(max_size_arg, "max_size");
  const InputBytes input(data);
  baton_stream_info_t info{};
  baton_status status;
  {
    py::gil_scoped_release unlocked;
    status = baton_stream_info(input.data(), input.size(), max_size, &info);
  }
  // Handled ahead of the general Check because the header has been read by then: the library fills
  // in decompressed_size even when it refuses, so the message can name both numbers.
  if (status == BATON_ERR_TOO_LARGE) {
    Raise(status, "stream_info: the header promises " + std::to_string(info.decompressed_size) +
                      " bytes, more than max_size " + std::to_string(max_size));
  }
  // A truncated stream does not raise here, unlike in decompress: the library answers BATON_OK and
  // the dict shows it with `whole` False.
  Check(status, "stream_info");
  py::dict result;
  result["source_size"] = info.source_size;
  result["compressed_size"] = info.compressed_size;
  result["decompressed_size"] = info.decompressed_size;
  result["scratch_size"] = info.scratch_size;
  result["whole"] = info.whole != 0;
  result["decodes_4"] = info.decodes_4 != 0;
  result["decodes_5"] = info.decodes_5 != 0;
  result["variants_agree"] = info.variants_agree != 0;
  // 0 means auto has no variant to offer, as when neither decodes the stream or both do to
  // different bytes. The py::object wrapper gives both arms of the conditional a common type.
  result["auto_variant"] = info.auto_variant == 0 ? py::object(py::none()) : py::int_(info.auto_variant);
  return result;
}

// ----- images -----

const char* StepName(uint32_t step) {
  switch (step) {
    case BATON_STEP_INSPECT: return "inspect";
    case BATON_STEP_LOAD: return "load";
    case BATON_STEP_RELOCATE: return "relocate";
  }
  return "none";
}

// `memory` is where the loaded bytes lie now and `address` is the base that the addresses in
// `facts` refer to. With a null `memory` there is nothing to read, so pdb_name_text is None.
py::dict FactsDict(const baton_image_facts_t& facts, const uint8_t* memory, uint64_t address) {
  py::dict d;
  d["status"] = facts.status;
  d["step"] = StepName(facts.step);
  d["error_code"] = facts.error_code;
  d["base_address"] = facts.base_address;
  d["image_size"] = facts.image_size;
  d["relocate_to"] = facts.relocate_to;
  d["entry_point"] = facts.entry_point;
  d["section_alignment"] = facts.section_alignment;
  d["pe_header_offset"] = facts.pe_header_offset;
  d["debug_dir_rva"] = facts.debug_dir_rva;
  d["codeview_record"] = facts.codeview_record;
  d["pdb_name"] = facts.pdb_name;
  py::object name = py::none();
  if (memory != nullptr && facts.pdb_name != 0 && facts.pdb_name >= address) {
    // Turns the shown address back into a place in host memory: with address 0x400000 and pdb_name
    // 0x401020 the text starts at memory + 0x1020. The library leaves the length 0 for a name
    // outside the image, and then no byte is read.
    const auto* text = reinterpret_cast<const char*>(memory + (facts.pdb_name - address));
    // With surrogateescape, bytes that are not UTF-8 do not fail the call: a stray 0xE9 becomes
    // U+DCE9, and encoding with the same handler restores it.
    name = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(facts.pdb_name_length), "surrogateescape"));
    if (!name) throw py::error_already_set();
  }
  d["pdb_name_text"] = name;
  d["header_size"] = facts.header_size;
  d["code_memory_type"] = facts.code_memory_type;
  d["data_memory_type"] = facts.data_memory_type;
  d["fixup_log_size"] = facts.fixup_log_size;
  d["machine"] = facts.machine;
  d["subsystem"] = facts.subsystem;
  d["relocs_stripped"] = facts.relocs_stripped != 0;
  d["is_te"] = facts.is_te != 0;
  return d;
}

[[noreturn]] void RaiseImage(baton_status status, const baton_image_facts_t& facts, py::dict dict) {
  if (status != BATON_ERR_IMAGE) Raise(status, "load", dict);
  // The longest text, with "relocate" and a ten-digit error code, is 82 characters, so nothing is
  // cut.
  char detail[160];
  std::snprintf(detail, sizeof detail, "the loader's %s operation answered 0x%016llx, error_code %u",
                StepName(facts.step), static_cast<unsigned long long>(facts.status), facts.error_code);
  Raise(status, detail, dict);
}

py::dict Inspect(const py::object& data) {
  const InputBytes input(data);
  baton_image_facts_t facts{};
  const baton_status status = baton_image_inspect(input.data(), input.size(), &facts);
  // Built before the status is tested because a refusal carries the same dict as its `facts`. The
  // record starts zeroed, so it can be read even if the library refused before filling it.
  py::dict dict = FactsDict(facts, nullptr, 0);
  if (status != BATON_OK) RaiseImage(status, facts, dict);
  return dict;
}

// Memory the host can align to a section alignment: powers of two up to
// 2 MiB; any other alignment gets a page, and the loader judges it.
size_t HostAlignment(uint32_t section_alignment) {
  // Clearing the lowest set bit leaves 0 only for a power of two: 0x1000 & 0xFFF is 0, but 0x1800
  // & 0x17FF is 0x1000. Zero would pass that test too, so it is ruled out first.
  const bool power_of_two = section_alignment != 0 && (section_alignment & (section_alignment - 1)) == 0;
  return power_of_two && section_alignment <= (1u << 21) ? section_alignment : 4096;
}

py::tuple Load(const py::object& data, const py::int_& address_arg, const py::int_& max_size_arg) {
  const uint64_t address = ParseSize(address_arg, "address");
  const uint64_t max_size = ParseSize(max_size_arg, "max_size");
  const InputBytes input(data);
  baton_image_facts_t facts{};
  // Inspected first, because the image's size and section alignment are needed to allocate its
  // memory.
  baton_status status = baton_image_inspect(input.data(), input.size(), &facts);
  if (status != BATON_OK) RaiseImage(status, facts, FactsDict(facts, nullptr, 0));
  if (facts.image_size > max_size) {
    Raise(BATON_ERR_TOO_LARGE, "load: the image needs " + std::to_string(facts.image_size) +
                                   " bytes of memory, more than max_size " + std::to_string(max_size),
          FactsDict(facts, nullptr, 0));
  }
  const size_t alignment = HostAlignment(facts.section_alignment);
  const size_t size = static_cast<size_t>(facts.image_size);
  // aligned_alloc wants a size that is a multiple of the alignment. With 0x1000, a size of 0x2100
  // becomes 0x3000; a size of 0 counts as 1 and gets one whole unit.
  const size_t rounded = (std::max<size_t>(size, 1) + alignment - 1) / alignment * alignment;
  // Owned from the start, so the memory is freed as well when a later step throws; std::free is
  // the counterpart of aligned_alloc.
  const std::unique_ptr<uint8_t, decltype(&std::free)> memory(
      static_cast<uint8_t*>(std::aligned_alloc(alignment, rounded)), &std::free);
  if (memory == nullptr) Raise(BATON_ERR_OUT_OF_MEMORY, "load");
  {
    py::gil_scoped_release unlocked;
    // Passes the image's own size, not the rounded one, and no fixup log. `facts` is overwritten,
    // its addresses now given as at `address`.
    status = baton_image_load(input.data(), input.size(), address, memory.get(), size, nullptr, 0, &facts);
  }
  // The memory is offered for reading the PDB name only after success; after a failure the dict
  // still has the numbers, but pdb_name_text is None.
  py::dict dict = FactsDict(facts, status == BATON_OK ? memory.get() : nullptr, address);
  if (status != BATON_OK) RaiseImage(status, facts, dict);
  // py::bytes copies the image without the rounding at its end, so the host memory can be freed on
  // return.
  return py::make_tuple(py::bytes(reinterpret_cast<const char*>(memory.get()), size), dict);
}

}  // namespace

// Runs at import. The base exception is created first because the others derive from it, and the
// functions are registered once the error classes they raise exist.
PYBIND11_MODULE(baton, m) {
  m.doc() =
      "Decoder and compressor of the EFI compression format (4-bit and 5-bit variants) and the PE32, PE32+ "
      "and TE image loader.";
  m.attr("__version__") = BATON_VERSION_STRING;
  m.attr("DEFAULT_MAX_SIZE") = BATON_DEFAULT_MAX_SIZE;

  error_base = PyErr_NewExceptionWithDoc("baton.Error", "A refusal of the library: `status` and `message`.",
                                         PyExc_Exception, nullptr);
  if (error_base == nullptr) throw py::error_already_set();
  m.attr("Error") = py::reinterpret_borrow<py::object>(error_base);
  for (const auto& [status, error] : ErrorClasses()) {
    // PyErr_NewExceptionWithDoc needs a dotted name and takes the module from the part before the
    // last dot.
    const std::string qualified = std::string("baton.") + error.name;
    // With two bases a class answers to both handlers: InvalidArgumentError is caught by `except
    // baton.Error` and by `except ValueError`. PyTuple_Pack takes references of its own, so
    // error_base stays owned here.
    PyObject* bases = error.extra_base == nullptr ? PyTuple_Pack(1, error_base)
                                                  : PyTuple_Pack(2, error_base, error.extra_base);
    if (bases == nullptr) throw py::error_already_set();
    PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), error.doc, bases, nullptr);
    // Dropped before the type is tested, so the tuple is released on both paths; a type that was
    // created keeps its own reference.
    Py_DECREF(bases);
    if (type == nullptr) throw py::error_already_set();
    // The map keeps the reference returned by the creation, while the module attribute below takes
    // another.
    error_types[status] = type;
    m.attr(error.name) = py::reinterpret_borrow<py::object>(type);
  }

  // The py::arg names are matched to the C++ parameters by position, so their order must follow
  // the function's signature, here and in the definitions below.
  m.def("decompress", &Decompress, py::arg("data"), py::arg("variant") = "auto",
        py::arg("max_size") = py::int_(BATON_DEFAULT_MAX_SIZE),
        "Decodes a stream (8-byte header and bit stream).  variant: 4, 5 or \"auto\", which tries both and refuses "
        "a stream both decode to different bytes.  A header promising more than max_size bytes is refused before "
        "anything is allocated.");
  m.def("compress", &Compress, py::arg("data"), py::arg("variant") = 5, py::arg("level") = "best",
        py::arg("threads") = py::none(),
        "Compresses bytes into a whole stream of the variant (4 or 5); level \"fast\" or \"best\"; threads: "
        "how many threads may share the work, None to let the library choose.");
  m.def("stream_info", &StreamInfo, py::arg("data"), py::arg("max_size") = py::int_(BATON_DEFAULT_MAX_SIZE),
        "The stream's header fields and which variants decode it.");
  m.def("inspect", &Inspect, py::arg("data"),
        "Inspects a PE32, PE32+ or TE image: the loader's record after InspectImage, as a dict.");
  m.def("load", &Load, py::arg("data"), py::arg("address"), py::arg("max_size") = py::int_(BATON_DEFAULT_MAX_SIZE),
        "Loads and relocates an image to run at address: (the loaded bytes, the record as a dict, addresses as at "
        "address).  An image needing more than max_size bytes of memory is refused.");
}
