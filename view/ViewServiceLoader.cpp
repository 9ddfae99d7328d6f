// Finds and loads the live view's module; see the header. The module stays loaded for the rest
// of the run: its threads and the service's code must outlive every use.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "view/ViewService.h"

namespace {

constexpr const char* kModuleName = "libposctl-view.so";

// The folder of the running program, with its trailing slash; "" when unknown.
std::string programFolder() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return "";
    }
    const std::string exe(path, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/') + 1);
}

}  // namespace

std::unique_ptr<ViewService> loadViewService(std::string* error) {
    const std::string folder = programFolder();
    const std::string candidates[] = {folder + kModuleName,
                                      folder + "../lib/posctl/" + kModuleName};
    void* module = nullptr;
    std::string why;
    for (const std::string& path : candidates) {
        module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module != nullptr) {
            break;
        }
        const char* reason = dlerror();
        why += (why.empty() ? "" : "; ") + std::string(reason != nullptr ? reason : path);
    }
    if (module == nullptr) {
        *error = "cannot load the live view's module: " + why;
        return nullptr;
    }
    using Entry = ViewService* (*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(module, kViewServiceEntry));
    if (entry == nullptr) {
        *error = std::string("the live view's module has no ") + kViewServiceEntry;
        return nullptr;
    }
    return std::unique_ptr<ViewService>(entry());
}
