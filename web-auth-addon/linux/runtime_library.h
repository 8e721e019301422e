#pragma once

#include <dlfcn.h>

namespace norvi::webauth::linux_desktop {

// A desktop library opened at run time rather than linked, so that the addon still loads where
// it is not installed. It stays open: the functions found in it are used for the process's life.
class RuntimeLibrary {
  public:
    explicit RuntimeLibrary(const char* soname)
        : handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}

    // Finds `name` into `function` (null when the library or the function is missing).
    template <typename Function>
    void find(Function*& function, const char* name) {
        function = handle_ == nullptr ? nullptr
                                      : reinterpret_cast<Function*>(::dlsym(handle_, name));
        complete_ = complete_ && function != nullptr;
    }

    // True when the library opened and every function asked for was found.
    bool complete() const { return handle_ != nullptr && complete_; }

  private:
    void* handle_;
    bool complete_ = true;
};

}  // namespace norvi::webauth::linux_desktop
