// The live view's server as posctl sees it: an interface whose one implementation (ViewServer,
// on cpp-httplib) lives in a module of its own, libposctl-view.so, loaded only when the view is
// asked for. A run without --view thus never loads the HTTP library and what it pulls in
// (OpenSSL, zlib, brotli), and costs neither their memory nor their start-up.
#pragma once

#include <memory>
#include <string>

#include "view/TargetQueue.h"
#include "view/ViewSnapshot.h"

class ViewService {
  public:
    virtual ~ViewService() = default;
    // Listens on bindAddress:port (an IP address literal; port 0 lets the system choose) for
    // requests that carry token. False with the reason in *error when it cannot.
    virtual bool start(const std::string& bindAddress, int port, const std::string& token,
                       std::string* error) = 0;
    virtual void stop() = 0;
    // The address to open in a browser, token included.
    virtual std::string url() const = 0;
    // Hands over a snapshot without waiting; false when it must be tried again later.
    virtual bool publish(const ViewSnapshot& snapshot) = 0;
    // Clicked targets, for the control loop to drain.
    virtual TargetQueue& targets() = 0;
    // True while a page or a script follows the snapshots.
    virtual bool watched() const = 0;
};

// The name of the module's one entry point: extern "C" ViewService* <this>().
constexpr const char* kViewServiceEntry = "posctlMakeViewService";

// Loads libposctl-view.so from beside the running program, or from ../lib/posctl below its
// folder as installed, and makes the service. nullptr with the reason in *error when the module
// cannot be found or loaded.
std::unique_ptr<ViewService> loadViewService(std::string* error);
