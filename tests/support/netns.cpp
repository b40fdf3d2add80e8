#include "support/netns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/exec.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "support/testutil.h"

namespace wendrix::testing {

namespace {

constexpr const char* kChildVar = "WENDRIX_NETNS_CHILD";

}  // namespace

bool InPrivateNetwork() {
  if (const char* c = std::getenv(kChildVar); c && *c) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot find this test program";
    return false;
  }
  self[n] = 0;
  const std::string script = std::string("set -e; ip link set lo up; ip addr add ") +
                             kReceiverAddress + "/32 dev lo; exec \"$0\" --gtest_filter=\"$1\"";
  base::Command cmd;
  cmd.argv = {"unshare", "-rmn", "sh", "-c", script, self, filter};
  cmd.env = base::Env::FromProcess({});
  cmd.env->Set(kChildVar, "1");
  cmd.stderr_to_stdout = true;
  cmd.timeout = std::chrono::minutes(10);
  base::Output out = RunCommand(cmd);
  EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
  EXPECT_THAT(out.out, ::testing::HasSubstr("[  PASSED  ] 1 test.")) << out.out;
  return false;
}

HookReceiver::HookReceiver() {
  auto s = http::Server::Listen(std::string(kReceiverAddress) + ":0",
                                [this](http::ResponseWriter& w, http::Request& r) {
                                  Received got{r.Method(), r.RequestURI(), "", r.Header()};
                                  if (auto body = r.Body().ReadAll()) got.body = *body;
                                  {
                                    std::lock_guard l(mu_);
                                    seen_.push_back(std::move(got));
                                  }
                                  (void)w.Write("ok");
                                });
  EXPECT_TRUE(s) << s.error().Text();
  if (!s) return;
  srv_ = std::move(*s);
  srv_->Start();
}

HookReceiver::~HookReceiver() {
  if (srv_) srv_->Shutdown(std::chrono::seconds(1));
}

std::string HookReceiver::URL(const std::string& path) const {
  return std::string("http://") + kReceiverAddress + ":" + std::to_string(srv_ ? srv_->Port() : 0) +
         path;
}

std::vector<Received> HookReceiver::Requests() {
  std::lock_guard l(mu_);
  return seen_;
}

std::size_t HookReceiver::Count() {
  std::lock_guard l(mu_);
  return seen_.size();
}

}  // namespace wendrix::testing
