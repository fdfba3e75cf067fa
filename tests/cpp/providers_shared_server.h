#pragma once
// The fixture of test suites that talk to the loopback model server.
#include <gtest/gtest.h>

#include "providers_fake_server.h"

namespace tolvane::testing {

// A test suite whose tests share one server: started before the suite's first test, stopped
// after its last.
class SharedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FakeModelServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static FakeModelServer& server() { return *server_; }

 private:
  static inline FakeModelServer* server_ = nullptr;
};

}  // namespace tolvane::testing
