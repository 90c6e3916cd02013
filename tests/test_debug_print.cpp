// The debug print of meshwave32: silent without the switch file, also when
// the file appears later; time-stamped lines with it; the banner of the
// level switch and of the print that ignores the switch.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "DebugPrint.h"
#include "TestSupport.h"

namespace {

// The time in the banner is the manual clock's start, seconds then microseconds; the level switch
// and PrintAlways both expect this exact text first.
const std::string kBanner =
    "\n\n\n*******************New log start time: 1700000000:250000  *********************\n\n\n";

class DebugPrintTest : public ::testing::Test {
 protected:
  void TearDown() override { fclose(out_); }

  // The writes leave the file position at the end, so it must be flushed and rewound before the
  // whole stream can be read back.
  std::string Printed() {
    fflush(out_);
    rewind(out_);
    std::string text;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), out_)) > 0) text.append(buf, n);
    return text;
  }
  // DebugPrinter takes a va_list, so this wrapper packs the arguments; the format attribute counts
  // the implicit this as argument 1, hence 3 and 4.
  void Print(DebugPrinter& printer, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    va_list ap;
    va_start(ap, format);
    printer.Print(format, ap);
    va_end(ap);
  }
  void PrintAlways(DebugPrinter& printer, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    va_list ap;
    va_start(ap, format);
    printer.PrintAlways(format, ap);
    va_end(ap);
  }

  testsupport::TempDir dir_;
  const std::string switch_ = dir_.file("EnableDebug");
  // Start is 1700000000 s plus 250000 µs; after advanceMs(1500) the stamp reads 1700000001:750000.
  testsupport::ManualClock clock_{1700000000LL * 1000000 + 250000};
  FILE* out_ = tmpfile();
};

TEST_F(DebugPrintTest, SilentWithoutTheSwitchFileEvenWhenItComesLater) {
  DebugPrinter printer(switch_.c_str(), out_);
  Print(printer, "Tap device FD: %d", 5);
  // The switch file appears after construction, and the test expects the printer to stay off.
  dir_.write("EnableDebug", "");
  Print(printer, "Now setting IP address:%s\n", "10.0.0.1");
  EXPECT_EQ(Printed(), "");
  EXPECT_FALSE(printer.IsOn());
}

TEST_F(DebugPrintTest, WithTheSwitchFileEachLineStartsWithTheTime) {
  dir_.write("EnableDebug", "");
  DebugPrinter printer(switch_.c_str(), out_);
  Print(printer, "Tap device FD: %d\n", 5);
  clock_.advanceMs(1500);
  // The %% becomes a literal %, while the % inside the "100%" argument is printed as given.
  Print(printer, "%s %%d\n", "100%");
  EXPECT_EQ(Printed(), "1700000000:250000: Tap device FD: 5\n1700000001:750000: 100% %d\n");
}

TEST_F(DebugPrintTest, LevelSwitchesThePrintAndAnnouncesTheStart) {
  DebugPrinter printer(switch_.c_str(), out_);
  printer.SetLevel(2);
  printer.SetLevel(1);  // already on: no second banner
  Print(printer, "on\n");
  printer.SetLevel(0);
  Print(printer, "off\n");
  EXPECT_EQ(Printed(), kBanner + "1700000000:250000: on\n");
}

TEST_F(DebugPrintTest, PrintAlwaysIgnoresTheSwitch) {
  DebugPrinter printer(switch_.c_str(), out_);
  PrintAlways(printer, "first %d\n", 1);
  PrintAlways(printer, "second\n");
  EXPECT_EQ(Printed(), kBanner + "first 1\nsecond\n");
}

}  // namespace
