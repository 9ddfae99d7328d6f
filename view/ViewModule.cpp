// The entry point of libposctl-view.so: the view service on cpp-httplib, its address checked
// and parsed here, so that posctl itself needs nothing of the server.
#include "view/ViewServer.h"
#include "view/ViewService.h"

namespace {

class HttpViewService final : public ViewService {
  public:
    bool start(const std::string& bindAddress, int port, const std::string& token,
               std::string* error) override {
        BindAddress bind;
        if (!parseBindAddress(bindAddress, &bind)) {
            *error = "'" + bindAddress + "' is not an IP address";
            return false;
        }
        return server_.start(bind, port, token, error);
    }
    void stop() override { server_.stop(); }
    std::string url() const override { return server_.url(); }
    bool publish(const ViewSnapshot& snapshot) override { return server_.publish(snapshot); }
    TargetQueue& targets() override { return server_.targets(); }
    bool watched() const override { return server_.watched(); }

  private:
    ViewServer server_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) ViewService* posctlMakeViewService() {
    return new HttpViewService();
}
