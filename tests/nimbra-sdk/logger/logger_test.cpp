#include "nimbra-sdk/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"

namespace nimbra::logger {
namespace {

class RecordingWriter : public Writer {
 public:
  void Printf(std::string_view text) override { texts.emplace_back(text); }
  std::vector<std::string> texts;
};

// Collects every text that would go to standard output.
class StdoutCapture {
 public:
  StdoutCapture() { ahu::log::SetSinkForTesting(&StdoutCapture::collect, this); }
  ~StdoutCapture() { ahu::log::SetSinkForTesting(nullptr, nullptr); }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  static void collect(std::string_view text, void* self) {
    auto* c = static_cast<StdoutCapture*>(self);
    std::lock_guard lock(c->mu_);
    c->writes_.emplace_back(text);
  }
  std::mutex mu_;
  std::vector<std::string> writes_;
};

TEST(SdkLogger, TraceDoesNothingWhenClosed) {
  auto writer = std::make_shared<RecordingWriter>();
  auto log = New(writer, Config{.Open = false});
  Tracef(log.get(), "{}", "abc");
  log->Trace(Context{}, "plain");
  EXPECT_TRUE(writer->texts.empty());
}

TEST(SdkLogger, TracePrefixesTheTagWhenOpen) {
  auto writer = std::make_shared<RecordingWriter>();
  auto log = New(writer, Config{.Open = true});
  Tracef(log.get(), "网关认证结果:{}", "{AccessAddr:h:1883}");
  Tracef(log.get(), "command message write timeout");
  EXPECT_THAT(writer->texts, ::testing::ElementsAre("[NIMBRA-SDK]网关认证结果:{AccessAddr:h:1883}",
                                                    "[NIMBRA-SDK]command message write timeout"));
}

// Splits "\r\nYYYY/MM/DD HH:MM:SS <rest>" and checks that the stamp lies in [before, after].
std::string afterStamp(const std::string& line, std::time_t before, std::time_t after) {
  static const std::regex shape(R"(\r\n(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) ([^]*))");
  std::smatch m;
  if (!std::regex_match(line, m, shape)) {
    ADD_FAILURE() << "bad line: " << line;
    return {};
  }
  std::tm tm{};
  strptime(m[1].str().c_str(), "%Y/%m/%d %H:%M:%S", &tm);
  tm.tm_isdst = -1;
  const std::time_t stamp = std::mktime(&tm);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  return m[2].str();
}

TEST(SdkLogger, TheStdoutLineHasStampTagAndOneLineFeed) {
  struct Case {
    const char* message;
    const char* expected;  // what follows the stamp
  };
  for (const Case c :
       {Case{"abc", "[NIMBRA-SDK]abc\n"},
        Case{"ends with a line feed\n", "[NIMBRA-SDK]ends with a line feed\n"},
        Case{"command message write timeout", "[NIMBRA-SDK]command message write timeout\n"},
        Case{"two\n\n", "[NIMBRA-SDK]two\n\n"}, Case{"", "[NIMBRA-SDK]\n"}}) {
    StdoutCapture out;
    auto log = New(NewStdoutLineWriter(), Config{.Open = true});
    const std::time_t before = std::time(nullptr);
    log->Trace(Context{}, c.message);
    const std::time_t after = std::time(nullptr);
    const auto writes = out.Writes();
    ASSERT_EQ(writes.size(), 1u) << c.message;
    EXPECT_EQ(afterStamp(writes[0], before, after), c.expected);
  }
}

TEST(SdkLogger, LinesFromManyThreadsStayWhole) {
  StdoutCapture out;
  auto log = New(NewStdoutLineWriter(), Config{.Open = true});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) Tracef(log.get(), "thread {} line {}", t, i);
    });
  for (auto& th : threads) th.join();
  const auto writes = out.Writes();
  ASSERT_EQ(writes.size(), 200u);
  const std::regex whole(
      R"(\r\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[NIMBRA-SDK\]thread \d line \d+\n)");
  for (const auto& w : writes) EXPECT_TRUE(std::regex_match(w, whole)) << w;
}

}  // namespace
}  // namespace nimbra::logger
