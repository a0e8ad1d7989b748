// Module initialisation: the module body binds the standard modules, the
// engine's Document and the class Coder, made by calling `type`.
#include <string_view>

#include "coder/compat.hpp"
#include "coder/decoding/block_reader.hpp"
#include "coder/decoding/decoding_entry.hpp"
#include "coder/decoding/default_decoder.hpp"
#include "coder/decoding/gzip_member.hpp"
#include "coder/encoding/encoder.hpp"
#include "coder/function.hpp"
#include "coder/generator.hpp"
#include "coder/host.hpp"
#include "coder/methods.hpp"
#include "coder/watch.hpp"

namespace coder {

namespace {

const char* const class_doc =
    "Default data coder\n\n    Using display data:\n        * gzip compressed\n        * record "
    "format (list of dictionary)\n    ";
const char* const encode_doc =
    "Encode the list of document into bytes\n\n        Args:\n            doc_list: document "
    "list\n            file_obj: file-like object to write with\n\n        Returns:\n            "
    "Encoded data size\n        ";
const char* const append_content_doc =
    "Append document to content\n\n        Returns:\n            Appended data size\n        ";
const char* const io_to_utf8_doc =
    "Read block by block until it is possible to be parsed as a valid\n\n        Args:\n        "
    "    file_obj: python file-like object\n        ";
const char* const parse_range_doc =
    "Read one part of a stored stream\n\n        Args:\n            file_obj: seekable binary "
    "file-like object holding the stream\n            part: where to read (a part planned by "
    "coder_ranges): part.open_text(file_obj)\n                gives the text from a checkpoint "
    "on, holding the records from part.first on;\n                the documents of records "
    "part.start to part.stop are produced\n        ";
const char* const io_to_record_doc =
    "A very special json parser as each segment is in the form of list of dictionary\n        ";

// `import name` (absolute), bound in the module namespace under `name`.
Ref import_module(PyObject* module, const char* name) {
    Ref module_name = check(PyUnicode_FromString(name));
    Ref imported = check(PyImport_ImportModuleLevelObject(
        module_name.get(), PyModule_GetDict(module), nullptr, nullptr, 0));
    return imported;
}

// `from package import name`, bound in the module namespace.
Ref import_from(PyObject* module, const char* package, const char* name) {
    Ref package_name = check(PyUnicode_FromString(package));
    Ref attr_name = check(PyUnicode_FromString(name));
    Ref fromlist = check(PyTuple_Pack(1, attr_name.get()));
    Ref imported = check(PyImport_ImportModuleLevelObject(
        package_name.get(), PyModule_GetDict(module), nullptr, fromlist.get(), 0));
    PyObject* value = nullptr;
    if (compat::get_optional_attr(imported.get(), attr_name.get(), &value) < 0) throw PyErrorSet{};
    if (value == nullptr) {
        Ref file = Ref::steal(PyModule_GetFilenameObject(imported.get()));
        if (!file) PyErr_Clear();
        Ref message =
            file ? check(PyUnicode_FromFormat("cannot import name %R from %R (%S)", attr_name.get(),
                                              package_name.get(), file.get()))
                 : check(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                              attr_name.get(), package_name.get()));
        PyErr_SetImportError(message.get(), package_name.get(), file.get());
        throw PyErrorSet{};
    }
    Ref result = Ref::steal(value);
    check_status(PyModule_AddObjectRef(module, name, result.get()));
    return result;
}

void bind(PyObject* module, const char* name, PyObject* value) {
    check_status(PyModule_AddObjectRef(module, name, value));
}

Ref str(const char* text) {
    return check(PyUnicode_FromString(text));
}

struct MethodEntry {
    const char* name;
    std::initializer_list<const char*> parameters;
    PyObject* defaults;  // borrowed, tuple or None
    std::initializer_list<std::pair<const char*, PyObject*>> annotations;
    const char* doc;  // nullptr: no docstring
    NativeBody body;
};

Ref make_method(PyObject* module_name, const MethodEntry& entry) {
    Ref name = check(PyUnicode_InternFromString(entry.name));
    Ref qualname = check(PyUnicode_FromFormat("Coder.%s", entry.name));
    Ref doc = entry.doc ? str(entry.doc) : Ref::borrow(Py_None);
    Ref parameters = check(PyTuple_New(static_cast<Py_ssize_t>(entry.parameters.size())));
    Py_ssize_t i = 0;
    for (const char* p : entry.parameters)
        PyTuple_SET_ITEM(parameters.get(), i++, check(PyUnicode_InternFromString(p)).release());
    Ref annotations = check(PyDict_New());
    for (const auto& [key, value] : entry.annotations)
        check_status(PyDict_SetItemString(annotations.get(), key, value));
    FunctionDefinition definition{name.get(),       qualname.get(), module_name,       doc.get(),
                                  parameters.get(), entry.defaults, annotations.get(), entry.body};
    return check(new_function(definition));
}

// The namespace of Coder, in the order the class shows it.
Ref class_namespace(PyObject* module) {
    Ref module_name = check(PyModule_GetNameObject(module));
    Ref ns = check(PyDict_New());
    auto set = [&](const char* key, PyObject* value) {
        check_status(PyDict_SetItemString(ns.get(), key, value));
    };
    set("__module__", module_name.get());
    set("__doc__", str(class_doc).get());
    set("__qualname__", str("Coder").get());
    Ref encodes = check(Py_BuildValue("[s]", "gzip"));
    Ref formats = check(Py_BuildValue("[s]", "record"));
    set("supported_encodes", encodes.get());
    set("supported_formats", formats.get());
    set("default_encode", str("gzip").get());
    set("default_format", str("record").get());
    Ref json = module_global(names.json);
    Ref decoder_class = check(PyObject_GetAttrString(json.get(), "JSONDecoder"));
    Ref decoder = call(decoder_class.get());
    set("decoder", decoder.get());
    default_decoder.capture(decoder.get());

    PyObject* str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    PyObject* int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
    Ref document = module_global(check(PyUnicode_FromString("Document")).get());
    Ref list = module_global(check(PyUnicode_FromString("List")).get());
    Ref list_of_documents = check(PyObject_GetItem(list.get(), document.get()));
    Ref init_defaults = check(PyTuple_Pack(2, Py_None, Py_None));

    const MethodEntry entries[] = {
        {"__init__",
         {"self", "doc_class", "data_encode", "data_format"},
         init_defaults.get(),
         {{"data_encode", str_type}, {"data_format", str_type}},
         nullptr,
         coder_init},
        {"encode",
         {"self", "doc_list", "file_obj"},
         Py_None,
         {{"doc_list", list_of_documents.get()}, {"return", int_type}},
         encode_doc,
         coder_encode},
        {"append_content",
         {"self", "doc", "file_obj"},
         Py_None,
         {{"doc", document.get()}, {"return", int_type}},
         append_content_doc,
         coder_append_content},
        {"parse_content", {"self", "file_obj"}, Py_None, {}, nullptr, coder_parse_content},
        {"io_to_utf8", {"cls", "file_obj"}, Py_None, {}, io_to_utf8_doc, coder_io_to_utf8},
        {"io_to_record", {"self", "file_obj"}, Py_None, {}, io_to_record_doc, coder_io_to_record},
        {"parse_range",
         {"self", "file_obj", "part"},
         Py_None,
         {},
         parse_range_doc,
         coder_parse_range},
    };
    Ref io_to_record, io_to_utf8;
    for (const MethodEntry& entry : entries) {
        Ref method = make_method(module_name.get(), entry);
        if (std::string_view(entry.name) == "io_to_utf8") {
            set_default_block_reader(method.get());
            method = check(PyClassMethod_New(method.get()));
            io_to_utf8 = method;
        }
        if (std::string_view(entry.name) == "io_to_record") io_to_record = method;
        set(entry.name, method.get());
    }
    gzip_member::set_default_methods(io_to_record.get(), io_to_utf8.get());
    // Checkpoints in the streams encode writes (None: none; see encoder.cpp).
    set("checkpoint_every", Py_None);
    return ns;
}

// Registers the generator type as a collections.abc.Generator.
void register_generator_type() {
    Ref abc = check(PyImport_ImportModule("collections.abc"));
    Ref generator_abc = check(PyObject_GetAttrString(abc.get(), "Generator"));
    Ref reg = check(PyObject_GetAttrString(generator_abc.get(), "register"));
    call(reg.get(), {reinterpret_cast<PyObject*>(generator_type())});
}

void run_module_body(PyObject* module) {
    check_status(PyObject_SetAttrString(module, "__doc__", Py_None));
    bind(module, "io", import_module(module, "io").get());
    bind(module, "gzip", import_module(module, "gzip").get());
    if (!gzip_member::init(module_global(names.gzip).get())) throw PyErrorSet{};
    bind(module, "json", import_module(module, "json").get());
    import_from(module, "_json", "scanstring");
    import_from(module, "typing", "List");
    import_from(module, "tarvo_engine", "Document");
    if (!init_encoder(module_global(names.json).get())) throw PyErrorSet{};
    Ref ns = class_namespace(module);
    Ref name = str("Coder");
    Ref bases = Ref::borrow(constants.empty_tuple);
    Ref cls = check(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type),
                                                 name.get(), bases.get(), ns.get(), nullptr));
    bind(module, "Coder", cls.get());
    // After the names of the module as the host knows it, the native gzip
    // reader for the differential tests.
    if (!gzip_member::add_functions(module)) throw PyErrorSet{};
}

// The module's state (its names, the class's shared objects, the types) is
// kept for the whole process and holds the main interpreter's objects. A size
// of 0, not -1, makes the host call PyInit_coder again for each interpreter
// that imports the module, instead of handing it a copy of the first one's
// namespace: there a second interpreter is refused.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "coder", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bool types_ready = false;

PyObject* init_module() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "coder cannot be imported in a sub-interpreter: its state is shared by "
                        "the whole process and belongs to the main interpreter");
        return nullptr;
    }
    // The body runs once per process (its state is the process's): importing
    // the module again, after it was taken out of sys.modules, gives the
    // module it made.
    if (PyObject* made = current_module()) return Py_NewRef(made);
    if (!types_ready) {
        if (!init_host_names() || !init_function_type() || !init_generator_type() ||
            !init_decoding())
            return nullptr;
        types_ready = true;
    }
    Ref module = Ref::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
#ifdef Py_GIL_DISABLED
    // Safe without the interpreter lock: what the module shares between
    // threads is built at load, read with references of its own, or changed
    // atomically or under critical sections. (Initialised in a single phase,
    // as its body runs once per process, the module says so here.)
    if (PyUnstable_Module_SetGIL(module.get(), Py_MOD_GIL_NOT_USED) < 0) return nullptr;
#endif
    // The distribution's version, from the build (CMakeLists.txt), set before
    // the body runs.
    if (PyModule_AddStringConstant(module.get(), "__version__", CODER_VERSION) < 0) return nullptr;
    Ref name = Ref::steal(PyModule_GetNameObject(module.get()));
    if (!name) return nullptr;
    PyObject* modules = PyImport_GetModuleDict();
    // Entered before the body runs, so an import of this module made while the
    // body runs finds it with whatever has been bound so far.
    if (PyDict_SetItem(modules, name.get(), module.get()) < 0) return nullptr;
    set_module(module.get());
    bool ok = guard(
        [&] {
            register_generator_type();
            watch::init_watchers();
            run_module_body(module.get());
            return true;
        },
        false);
    if (!ok) {
        CaughtError failure = CaughtError::fetch();
        if (PyDict_DelItem(modules, name.get()) < 0) PyErr_Clear();
        set_module(nullptr);
        failure.restore();
        return nullptr;
    }
    return module.release();
}

}  // namespace

}  // namespace coder

PyMODINIT_FUNC PyInit_coder(void) {
    return coder::init_module();
}
