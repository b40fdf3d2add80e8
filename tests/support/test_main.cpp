// The main of every test program. GoogleTest reports the tests of a suite whose set-up failed as
// "[  SKIPPED ]", which CTest takes for a skip whatever the exit: they would pass unseen. This
// main prints them as failed instead, and leaves every other line of the usual output alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

bool setUpFailed(const testing::TestSuite* suite) {
  return suite != nullptr && suite->ad_hoc_test_result().Failed();
}

class SetUpFailures : public testing::TestEventListener {
 public:
  explicit SetUpFailures(testing::TestEventListener* printer) : printer_(printer) {}

  void OnTestProgramStart(const testing::UnitTest& u) override { printer_->OnTestProgramStart(u); }
  void OnTestIterationStart(const testing::UnitTest& u, int i) override {
    printer_->OnTestIterationStart(u, i);
  }
  void OnEnvironmentsSetUpStart(const testing::UnitTest& u) override {
    printer_->OnEnvironmentsSetUpStart(u);
  }
  void OnEnvironmentsSetUpEnd(const testing::UnitTest& u) override {
    printer_->OnEnvironmentsSetUpEnd(u);
  }
  void OnTestSuiteStart(const testing::TestSuite& s) override { printer_->OnTestSuiteStart(s); }
  void OnTestStart(const testing::TestInfo& t) override { printer_->OnTestStart(t); }
  void OnTestPartResult(const testing::TestPartResult& r) override {
    printer_->OnTestPartResult(r);
  }
  void OnTestEnd(const testing::TestInfo& t) override {
    if (t.result()->Skipped() &&
        setUpFailed(testing::UnitTest::GetInstance()->current_test_suite())) {
      std::printf("[  FAILED  ] %s.%s did not run: the suite's set-up failed\n",
                  t.test_suite_name(), t.name());
      std::fflush(stdout);
      return;
    }
    printer_->OnTestEnd(t);
  }
  void OnTestSuiteEnd(const testing::TestSuite& s) override { printer_->OnTestSuiteEnd(s); }
  void OnEnvironmentsTearDownStart(const testing::UnitTest& u) override {
    printer_->OnEnvironmentsTearDownStart(u);
  }
  void OnEnvironmentsTearDownEnd(const testing::UnitTest& u) override {
    printer_->OnEnvironmentsTearDownEnd(u);
  }
  // The summary would list those tests as skipped again: with a failed set-up it names the
  // suites instead.
  void OnTestIterationEnd(const testing::UnitTest& u, int i) override {
    std::vector<std::string> broken;
    for (int k = 0; k < u.total_test_suite_count(); ++k) {
      if (setUpFailed(u.GetTestSuite(k))) broken.emplace_back(u.GetTestSuite(k)->name());
    }
    if (broken.empty()) return printer_->OnTestIterationEnd(u, i);
    std::printf("[==========] %d tests ran, %d passed, %d failed.\n", u.test_to_run_count(),
                u.successful_test_count(), u.failed_test_count());
    for (const auto& name : broken)
      std::printf("[  FAILED  ] %s: its set-up failed\n", name.c_str());
    std::fflush(stdout);
  }
  void OnTestProgramEnd(const testing::UnitTest& u) override { printer_->OnTestProgramEnd(u); }

 private:
  std::unique_ptr<testing::TestEventListener> printer_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  if (testing::TestEventListener* printer = listeners.default_result_printer()) {
    listeners.Release(printer);
    listeners.Append(new SetUpFailures(printer));
  }
  return RUN_ALL_TESTS();
}
