// vorsa._core.export_fmu: the code vorsa fmu runs (lib/fmu_export/export.h).
#include <dlfcn.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>

#include "export.h"
#include "session.h"

namespace py = pybind11;

namespace vorsa::python {

namespace {

// The folder this extension was loaded from.
std::filesystem::path own_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&own_folder), &info) == 0 || !info.dli_fname) return ".";
  return std::filesystem::path(info.dli_fname).parent_path();
}

}  // namespace

// Writes the FMU and returns its warnings; raises as the session's errors
// translate (ValueError, ModuleError, OSError for a write that fails).
void add_fmu_bindings(py::module_& m) {
  m.def(
      "export_fmu",
      [](const std::string& module, const std::string& output_file, const std::string& fmi_version,
         const std::vector<std::string>& params, const std::string& level0, const std::vector<std::string>& inflows,
         const std::string& timeout, bool check, bool allow_missing, bool keep_unused) {
        const fmu_export::ExportRequest request{.module = module,
                                                .output_file = output_file,
                                                .fmi_version = fmi_version,
                                                .params = params,
                                                .params_file = {},  // Python gives the parameters as a dict
                                                .level0 = level0,
                                                .inflows = inflows,
                                                .timeout = timeout,
                                                .check = check,
                                                .allow_missing = allow_missing,
                                                .keep_unused = keep_unused};
        fmu_export::ExportResult result;
        {
          py::gil_scoped_release released;
          result = session::export_fmu(request,
                                       fmu_export::binaries_directory(own_folder(), VORSA_FMU_BINARIES_FROM_PYTHON));
        }
        return result.warnings;
      },
      py::arg("module"), py::arg("output_file"), py::arg("fmi_version"), py::arg("params"), py::arg("level0"),
      py::arg("inflows"), py::arg("timeout"), py::arg("check"), py::arg("allow_missing"), py::arg("keep_unused"));
}

}  // namespace vorsa::python
