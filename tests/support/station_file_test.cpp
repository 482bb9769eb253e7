// The station file as the application reads and changes it: a change
// touches only the lines of its keys or leaves the file as it was; the
// reader refuses what the plugin refuses and reads a file again only after
// it changed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "orva_guard/yaml_limits.h"
#include "support/station_file.h"
#include "support/yaml.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orva::PlainValues;
using orva::StationFileError;
using orva::StationFileWrite;

// The change that rows make unless they name their own. No starting text in the tables holds
// 1000.5, so finding it afterwards proves the write.
const PlainValues kHeight = {{"CalibrationHeight", "1000.5"}};

// Each row compares the whole file, byte for byte, so a change to any other line shows up. Line
// breaks at the very end are dropped, except after a block scalar: there the break belongs to the
// value, and without it Note would change from "two\nlines\n" to "two\nlines".
TEST(StationFileChange, OnlyTheLinesOfItsKeysChange) {
  struct Row {
    const char* name;
    std::string before;
    std::string after;
    // The last row names CalibrationHeight twice: the first value, 1000.5, is written and the
    // later 7 is ignored. Its two missing keys are added at the end in the order given.
    PlainValues values = kHeight;
  };
  const std::vector<Row> rows = {
      // The layout the station has always written, for plain entries.
      {"plain entries, key present",
       "%YAML:1.0\n---\nCameraModel: 1\nCalibrationHeight: 900.0\nSerialPort: COM7\n",
       "%YAML:1.0\n---\nCameraModel: 1\nCalibrationHeight: 1000.5\nSerialPort: COM7"},
      {"plain entries, key missing", "%YAML:1.0\n---\nCameraModel: 0\nRulerDebug: 0",
       "%YAML:1.0\n---\nCameraModel: 0\nRulerDebug: 0\nCalibrationHeight: 1000.5"},
      {"plain entries, key missing, line break at the end",
       "%YAML:1.0\n---\nCameraModel: 0\nRulerDebug: 0\n",
       "%YAML:1.0\n---\nCameraModel: 0\nRulerDebug: 0\nCalibrationHeight: 1000.5"},
      {"no directive line: the plugin's reader needs one", "A: 1\n",
       "%YAML:1.0\n---\nA: 1\nCalibrationHeight: 1000.5"},
      {"document start without directive", "---\nA: 1",
       "%YAML:1.0\n---\nA: 1\nCalibrationHeight: 1000.5"},
      {"a directive after a comment", "# c\n%YAML 1.2\n---\nA: 1",
       "# c\n%YAML 1.2\n---\nA: 1\nCalibrationHeight: 1000.5"},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "CalibrationHeight: 1\n",
       "\xEF\xBB\xBF"
       "CalibrationHeight: 1000.5"},
      // What a site writes stays as it wrote it.
      {"quotes, comments, blank lines and odd numbers stay",
       "%YAML:1.0\n---\n# Dock 3, set up by the integrator\nSite: \"Dock 3: north\"   # where\n"
       "Code: \"0012\"\nLimit: '.nan'\nOctal: 0012\nNan: .nan\n\nProductType: 1\n"
       "CalibrationHeight: 900.0 # mm\nSerialPort:   /dev/ttyS1\n",
       "%YAML:1.0\n---\n# Dock 3, set up by the integrator\nSite: \"Dock 3: north\"   # where\n"
       "Code: \"0012\"\nLimit: '.nan'\nOctal: 0012\nNan: .nan\n\nProductType: 1\n"
       "CalibrationHeight: 1000.5 # mm\nSerialPort:   /dev/ttyS1"},
      {"missing key after a closing comment", "%YAML:1.0\n---\nA: 'x'\n# end\n",
       "%YAML:1.0\n---\nA: 'x'\n# end\nCalibrationHeight: 1000.5"},
      {"old value quoted, null or empty", "%YAML:1.0\n---\nCalibrationHeight: \"9\"\nB: 1\n",
       "%YAML:1.0\n---\nCalibrationHeight: 1000.5\nB: 1"},
      {"null word with a comment", "%YAML:1.0\n---\nCalibrationHeight: ~ # unset\n",
       "%YAML:1.0\n---\nCalibrationHeight: 1000.5 # unset"},
      {"nothing after the colon", "%YAML:1.0\n---\nCalibrationHeight:\nB: 2\n",
       "%YAML:1.0\n---\nCalibrationHeight: 1000.5\nB: 2"},
      {"quoted key", "%YAML:1.0\n---\n\"CalibrationHeight\" : 1\n",
       "%YAML:1.0\n---\n\"CalibrationHeight\" : 1000.5"},
      {"CRLF lines", "%YAML:1.0\r\n---\r\nA: 1\r\nCalibrationHeight: 9\r\n",
       "%YAML:1.0\r\n---\r\nA: 1\r\nCalibrationHeight: 1000.5"},
      {"a block scalar at the end keeps its line break",
       "%YAML:1.0\n---\nCalibrationHeight: 9\nNote: |\n  two\n  lines\n",
       "%YAML:1.0\n---\nCalibrationHeight: 1000.5\nNote: |\n  two\n  lines\n"},
      {"several keys: one replaced, two added, a repeated one set once",
       "%YAML:1.0\n---\nCalibrationHeight: 9\nB: [1, 2]\n",
       "%YAML:1.0\n---\nCalibrationHeight: 1000.5\nB: [1, 2]\nMeasureRoiWidth: 0.6\n"
       "MeasureRoiHeight: 0.4",
       {{"CalibrationHeight", "1000.5"},
        {"MeasureRoiWidth", "0.6"},
        {"CalibrationHeight", "7"},
        {"MeasureRoiHeight", "0.4"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string after;
    ASSERT_NO_THROW(after = orva::withTopLevelValues(row.before, row.values));
    EXPECT_EQ(after, row.after);
    // What the station wrote, it can change again the same way.
    EXPECT_EQ(orva::withTopLevelValues(after, row.values), after);
  }
}

// For each of these texts withTopLevelValues must throw StationFileError instead of returning a
// text, and the message must say why.
TEST(StationFileChange, AFileThatCannotBeChangedSafelyIsRefused) {
  struct Row {
    const char* name;
    std::string text;
    std::string why;  // a part of the reason
    PlainValues values = kHeight;
  };
  // Shared by the rows whose old value is more than one scalar on the key's own line. Replacing
  // just that line would damage the rest: "900\n  more" would become "1000.5\n  more", which reads
  // as "1000.5 more", and dropping the anchor &h would leave *h pointing at nothing.
  const std::string notScalar = "the value of \"CalibrationHeight\" is not a plain or quoted";
  // Some rows fail because of what the change would produce. A line added after "..." no longer
  // belongs to the first document, and the value "a: b" would give "CalibrationHeight: a: b",
  // which is not valid on one line.
  const std::vector<Row> rows = {
      {"key twice", "A: 1\nCalibrationHeight: 1\nCalibrationHeight: 2\n",
       "\"CalibrationHeight\" appears more than once"},
      {"block sequence", "CalibrationHeight:\n  - 1\n", notScalar},
      {"flow sequence", "CalibrationHeight: [1, 2]\n", notScalar},
      {"plain scalar going on below", "CalibrationHeight: 900\n  more\nA: 1\n", notScalar},
      {"quoted scalar going on below", "CalibrationHeight: \"900\n  more\"\n", notScalar},
      {"value on the next line", "CalibrationHeight:\n  900\n", notScalar},
      {"anchored", "CalibrationHeight: &h 900\nOther: *h\n", notScalar},
      {"alias", "Base: &h 900\nCalibrationHeight: *h\n", notScalar},
      {"tagged", "CalibrationHeight: !!float 900\n", notScalar},
      {"block scalar", "CalibrationHeight: |\n  900\n", notScalar},
      {"not YAML", "A: [1\n", "yaml-cpp"},
      {"not a mapping", "%YAML:1.0\n---\n- 1\n", "the top level of the file is not a mapping"},
      {"empty document", "%YAML:1.0\n---\n", "the top level of the file is not a mapping"},
      {"mapping in brackets", "{A: 1, CalibrationHeight: 2}", "in brackets"},
      {"not UTF-8", "A: \xff\n", "not valid UTF-8"},
      {"a document end before the new line", "%YAML:1.0\n---\nA: 1\n...\n",
       "would not read back the same"},
      {"a value that is no plain scalar",
       "A: 1\n",
       "would not parse",
       {{"CalibrationHeight", "a: b"}}},
      {"a value over two lines", "A: 1\n", "is not one line", {{"CalibrationHeight", "1\n2"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      const std::string after = orva::withTopLevelValues(row.text, row.values);
      // Does not end the test, so the remaining rows still run.
      ADD_FAILURE() << "changed to: " << after;
    } catch (const StationFileError& e) {
      // The reason may stand anywhere in the message. An exception of another type is not caught
      // here and fails the test.
      EXPECT_NE(std::string(e.what()).find(row.why), std::string::npos) << e.what();
    }
  }
}

// A file that cannot be opened reads as empty text, so the tests ask separately whether a file
// exists.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes an existing file in place, so its permissions and any links to it stay. The temporary
// stream closes at the end of the statement, and the text can be read back as soon as this
// returns.
void writeAll(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Gives each test a folder of its own. Tests count the entries in it to find files left behind, so
// anything extra placed there has to be included in those counts.
class StationFileOnDisk : public ::testing::Test {
 protected:
  // Only builds the path; the tests decide what stands there, be it a file, a link, a directory, a
  // FIFO or nothing.
  fs::path file() const { return fs::path(dir.path()) / "test_type.yml"; }
  orva::testing::TempDir dir;
};

// The steps build on each other: the link stays while its target is written, made read-only and
// removed, and then the link goes too.
TEST_F(StationFileOnDisk, WritesThroughALinkRespectsReadOnlyAndCreatesNothing) {
  const std::string text = "%YAML:1.0\n---\nSite: \"Dock 3: north\" # shared\nCalibrationHeight: 1";
  const std::string changed =
      "%YAML:1.0\n---\nSite: \"Dock 3: north\" # shared\nCalibrationHeight: 1000.5";

  // A link to a file shared by several stations: the shared file changes,
  // the link stays a link, the permissions stay.
  const fs::path shared = fs::path(dir.path()) / "shared.yml";
  writeAll(shared, text);
  // With the common umask 022 a new file would get 0644, so 0640 shows that the old mode was kept.
  fs::permissions(shared, fs::perms(0640));
  // The target is relative, so it has to be resolved from the folder of the link and not from the
  // working directory.
  fs::create_symlink("shared.yml", file());
  StationFileWrite w = orva::setStationFileValues(file(), kHeight);
  EXPECT_EQ(w.result, StationFileWrite::Result::kWritten) << w.failure;
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(readAll(shared), changed);
  EXPECT_EQ(fs::status(shared).permissions() & fs::perms::all, fs::perms(0640));

  // Made read-only by the site: left alone, even by root.
  writeAll(shared, text);
  // Root can open a file of mode 0444 for writing, so the refusal has to come from the mode itself
  // and not from a failed open.
  fs::permissions(shared, fs::perms(0444));
  w = orva::setStationFileValues(file(), kHeight);
  EXPECT_EQ(w.result, StationFileWrite::Result::kFailed);
  // The message names the file behind the link, which is the one whose permissions matter.
  EXPECT_EQ(w.failure, fs::canonical(shared).string() + " is read-only");
  EXPECT_EQ(readAll(shared), text);

  // A link to nothing, and no file at all: nothing is created.
  fs::remove(shared);
  EXPECT_EQ(orva::setStationFileValues(file(), kHeight).result, StationFileWrite::Result::kNoFile);
  EXPECT_FALSE(fs::exists(shared));
  fs::remove(file());
  EXPECT_EQ(orva::setStationFileValues(file(), kHeight).result, StationFileWrite::Result::kNoFile);
  EXPECT_FALSE(fs::exists(file()));
  // The shared file and the link are both gone, so any entry left would be something the writer
  // created.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 0);
}

TEST_F(StationFileOnDisk, WhatCannotBeWrittenIsLeftAsItWasWithTheReason) {
  struct Row {
    const char* name;
    // Puts the obstacle in place; called after the previous row's has been removed.
    std::function<void()> make;
    std::string why;
  };
  // The text before the padding is 20 bytes, so the file is 20 bytes over the limit. The padding
  // sits in a comment, which leaves the size as the only thing to refuse.
  const std::string big = "%YAML:1.0\n---\nA: 1\n#" + std::string(orva::guard::kMaxYamlBytes, 'x');
  const std::vector<Row> rows = {
      {"a directory in its place", [&] { fs::create_directory(file()); },
       file().string() + " is not a file"},
      {"garbage",
       [&] {
         // The length is given because the bytes contain a zero: without it the string would end
         // after 6 bytes and lose the \xff that makes it invalid UTF-8. The literal is split
         // because \x7fE would be read as one escape.
         writeAll(file(), std::string("\x7f"
                                      "ELF\x02\x01\x00\xff",
                                      8));
       },
       file().string() + " is not valid UTF-8 text"},
      {"the key twice", [&] { writeAll(file(), "CalibrationHeight: 1\nCalibrationHeight: 2\n"); },
       file().string() + ": \"CalibrationHeight\" appears more than once"},
      {"larger than the plugin reads", [&] { writeAll(file(), big); },
       file().string() + " is larger than 1048576 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // remove_all, since the previous row may have left a directory.
    fs::remove_all(file());
    row.make();
    // The directory row has no text to compare, so it gets an empty one that is not used later.
    const auto before = fs::is_regular_file(file()) ? readAll(file()) : "";
    const StationFileWrite w = orva::setStationFileValues(file(), kHeight);
    EXPECT_EQ(w.result, StationFileWrite::Result::kFailed);
    // Only the start is compared, so the message may go on with more detail.
    EXPECT_TRUE(w.failure.starts_with(row.why)) << w.failure;
    if (fs::is_regular_file(file())) {
      EXPECT_EQ(readAll(file()), before);
    }
    // The one entry is what the row made; a temporary file left by the writer would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1) << "no file left behind";
  }
}

// The steps run on one path in a fixed order, so each read also shows that nothing kept from an
// earlier step is returned in place of the present state.
TEST_F(StationFileOnDisk, TheReaderRefusesWhatThePluginRefusesAndRereadsOnlyAfterAChange) {
  // Missing; then a FIFO, which must not hold the reader.
  EXPECT_EQ(orva::readStationFile(file()), nullptr);
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // reader that simply opened the path would hang the test.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_THROW(orva::readStationFile(file()), StationFileError);
  fs::remove(file());

  // One byte over the plugin's limit is refused, at its limit it is read.
  std::string text = "%YAML:1.0\n---\nProductType: 1\n#";
  // Fills the text to exactly the limit: 30 bytes are there already, so 1048576 - 30 = 1048546
  // more are added. The extra "x" on the next line makes it one byte too long.
  text += std::string(orva::guard::kMaxYamlBytes - text.size(), 'x');
  writeAll(file(), text + "x");
  try {
    orva::readStationFile(file());
    ADD_FAILURE() << "an oversized file was read";
  } catch (const StationFileError& e) {
    EXPECT_EQ(std::string(e.what()), file().string() + " is larger than 1048576 bytes");
  }
  writeAll(file(), text);
  auto settings = orva::readStationFile(file());
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->find("ProductType")->scalar, "1");

  // Written again at once with the same size: its times may not tell, so
  // a file this fresh is read again every time.
  text.replace(text.find("ProductType: 1"), 14, "ProductType: 2");
  // Both strings are 14 characters, so the size stays exactly at the limit and cannot reveal the
  // change.
  writeAll(file(), text);
  settings = orva::readStationFile(file());
  EXPECT_EQ(settings->find("ProductType")->scalar, "2");
  writeAll(file(), "%YAML:1.0\n---\nProductType: [");
  // A broken file must throw, even though the read just before succeeded; the earlier settings are
  // not handed out instead.
  EXPECT_THROW(orva::readStationFile(file()), StationFileError);
  writeAll(file(), "%YAML:1.0\n---\nProductType: 3\nSerialPort: 7");

  // Settled, the file is parsed once and kept while it stays the same.
  std::this_thread::sleep_for(2100ms);
  // The first read after the pause returns the settings that the next check expects to get again.
  settings = orva::readStationFile(file());
  EXPECT_EQ(settings->find("SerialPort")->text, "7");
  // Compares the returned pointers, not the contents: a second parse would give equal values in
  // another object.
  EXPECT_EQ(orva::readStationFile(file()), settings) << "read again although unchanged";
  // Replaced by another file (a rename, as the station writes it).
  writeAll(file().string() + ".new", "ProductType: 3\nSerialPort: 8\n");
  // The kept settings were in use a moment ago, so this shows that the reader still looks at the
  // file on each call.
  fs::rename(file().string() + ".new", file());
  settings = orva::readStationFile(file());
  EXPECT_EQ(settings->find("SerialPort")->text, "8");
  fs::remove(file());
  // Once the file is gone the answer is null again, not the settings kept from the last read.
  EXPECT_EQ(orva::readStationFile(file()), nullptr);
}

}  // namespace
