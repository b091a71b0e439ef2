// Start-up and shut-down of the application object on temporary folders.
#include "server/app.h"

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "config/settings.h"
#include "log/logqueue.h"
#include "support/files.h"
#include "version.h"

namespace mw {
namespace {

using testing::TempDir;

// The program folder of an older installation: default content and data files that
// start-up moves into the data folder once.
void MakeOldProgramFolder(const TempDir& program) {
  program.write("http/public/index.html", "hello");
  program.write("iconcache/Unknown.bmp", "BM");
  program.write("httpsettings.lst", "[settings]\r\nservername=Old Site\r\n");
  program.write("httpmembers.lst", "[httpmembers]\r\nhttpmembers=0\r\n");
  program.write("statbytes.lst", "kept\r\n");
}

TEST(AppTest, FirstStartCopiesContentMovesOldFilesAndShutsDownInOrder) {
  TempDir program, data;
  MakeOldProgramFolder(program);
  AppOptions options;
  options.data_folder = data.path() + "nested/data";
  options.program_folder = program.path();
  options.console = nullptr;
  options.move_wait_ms = 0;
  {
    TFMarrowick app(options);
    std::string error;
    ASSERT_TRUE(app.FormCreate(error)) << error;
    EXPECT_TRUE(app.firststartup());
    const std::string folder = data.path() + "nested/data/";
    EXPECT_EQ(app.datafolder(), folder);
    EXPECT_EQ(settings().getmainpath(), folder);
    EXPECT_TRUE(FileExists(folder + "http/public/index.html"));
    EXPECT_TRUE(FileExists(folder + "iconcache/Unknown.bmp"));
    // Moved, not copied; the settings came from the moved file.
    EXPECT_TRUE(FileExists(folder + "httpsettings.lst"));
    EXPECT_FALSE(FileExists(program.file("httpsettings.lst")));
    EXPECT_TRUE(FileExists(folder + "statbytes.lst"));
    EXPECT_FALSE(FileExists(program.file("statbytes.lst")));
    EXPECT_EQ(settings().getservername(), "Old Site");
    EXPECT_EQ(settings().getbuild(), static_cast<uint32_t>(MARROWICK_VERSION_BUILD));
    app.FormDestroy();
    // Shut-down wrote the window state and the statistics.
    EXPECT_TRUE(FileExists(folder + "mainhttpsettings.lst"));
    EXPECT_TRUE(FileExists(folder + "Marrowick.Stat"));
  }
  // The next start on the same folder is no first start and moves nothing.
  TFMarrowick again(options);
  std::string error;
  ASSERT_TRUE(again.FormCreate(error)) << error;
  EXPECT_FALSE(again.firststartup());
  again.FormDestroy();
}

TEST(AppTest, SecondInstanceOnTheSameFolderIsRefused) {
  TempDir program, data;
  AppOptions options;
  options.data_folder = data.path();
  options.program_folder = program.path();
  options.console = nullptr;
  TFMarrowick first(options);
  std::string error;
  ASSERT_TRUE(first.FormCreate(error)) << error;
  // A second application object in another process would be refused; in this process
  // the lock file's description differs as well, so the refusal shows here too.
  TFMarrowick second(options);
  EXPECT_FALSE(second.FormCreate(error));
  EXPECT_NE(error.find("already running"), std::string::npos);
  first.FormDestroy();
}

}  // namespace
}  // namespace mw
