// Where the history goes on Windows: LOCALAPPDATA first (tests point it
// elsewhere), the known local application data folder when it says nothing
// usable.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "files/native_path.h"
#include "history/state_folder.h"
#include "text/utf16.h"

namespace varnholt::history {
namespace {

// Sets LOCALAPPDATA (nullopt: unset) for one test and puts it back after.
class LocalAppData {
 public:
  explicit LocalAppData(const std::optional<std::string>& value) {
    wchar_t saved[32768];
    const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", saved, 32768);
    if (length > 0 && length < 32768) m_saved = std::wstring(saved, length);
    Set(value ? std::optional<std::wstring>(Wide(*value)) : std::nullopt);
  }
  ~LocalAppData() { Set(m_saved); }
  LocalAppData(const LocalAppData&) = delete;
  LocalAppData& operator=(const LocalAppData&) = delete;

 private:
  static std::wstring Wide(const std::string& utf8) {
    const std::u16string wide = Utf16FromUtf8(utf8).value_or(u"");
    return std::wstring(wide.begin(), wide.end());
  }
  static void Set(const std::optional<std::wstring>& value) {
    SetEnvironmentVariableW(L"LOCALAPPDATA", value ? value->c_str() : nullptr);
  }
  std::optional<std::wstring> m_saved;
};

TEST(StateFolderTest, TakesLocalAppDataFirstAndTheKnownFolderWhenItSaysNothingUsable) {
  std::string known;
  {
    const LocalAppData unset(std::nullopt);
    known = StateFolder();
  }
  ASSERT_FALSE(known.empty()) << NoStateFolderReason();
  EXPECT_TRUE(files::PathOf(known).is_absolute()) << known;
  EXPECT_EQ(files::Utf8Of(files::PathOf(known).filename()), "Varnholt Updater") << known;

  struct Row {
    std::optional<std::string> value;
    std::string folder;  // empty: the known folder's
  };
  const std::vector<Row> rows = {
      {"C:\\Users\\u\\AppData\\Local", "C:\\Users\\u\\AppData\\Local\\Varnholt Updater"},
      {"Z:/tmp/state/", "Z:/tmp/state/Varnholt Updater"},
      {"D:\\Zustand_Привет", "D:\\Zustand_Привет\\Varnholt Updater"},
      {"relative\\state", ""},
      {"", ""},
  };
  for (const Row& row : rows) {
    const LocalAppData set(row.value);
    EXPECT_EQ(StateFolder(), row.folder.empty() ? known : row.folder) << row.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace varnholt::history
