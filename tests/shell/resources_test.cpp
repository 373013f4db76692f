// The resources of the built VelmoraHelper.exe, read back through the system's own calls: the
// version API, icons loaded by resource id, the manifest and the activation context made from it.
#ifdef _WIN32
// The layout first: windows.h would turn one of its constants into a macro.
#include "runtime/layout.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/api.h"
#include "common/text.h"
#include "support/support.h"
#include "update/version.h"

namespace {

using namespace velmora;

std::wstring launcher_path() { return test::fixture_program("VelmoraHelper").wstring(); }

// The executable as a resource file: mapped as data, none of its code run.
struct ResourceModule {
  HMODULE module = LoadLibraryExW(launcher_path().c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ~ResourceModule() {
    if (module) FreeLibrary(module);
  }
};

std::string version_string(const std::vector<std::uint8_t>& block, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\041904B0\\") + name;
  if (!VerQueryValueW(block.data(), key.c_str(), &value, &length) || length == 0) return "<missing>";
  return narrow(std::wstring(static_cast<const wchar_t*>(value), length - 1));
}

TEST(LauncherResources, VersionInformationCarriesTheVersionTheLauncherReports) {
  const std::wstring path = launcher_path();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version information in " << narrow(path);
  std::vector<std::uint8_t> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

  test::TempDir dir("resources");
  Api api(test::make_layout(dir.path(), LayoutKind::Packaged));
  const std::string reported = api.app_version();
  EXPECT_EQ(reported, std::string(VERSION));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  update::Version expected = update::_parse_version(reported);
  expected.resize(4, 0);
  const update::Version file = {HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                                HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)};
  const update::Version product = {HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
                                   HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS)};
  EXPECT_EQ(file, expected);
  EXPECT_EQ(product, expected);

  // The one translation the strings are kept under: Russian, Unicode.
  struct Translation {
    WORD language, code_page;
  }* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
  ASSERT_EQ(length, sizeof(Translation));
  EXPECT_EQ(translation->language, 0x0419);
  EXPECT_EQ(translation->code_page, 1200);

  const struct {
    const wchar_t* name;
    std::string expected;
  } strings[] = {
      {L"FileVersion", reported},
      {L"ProductVersion", reported},
      {L"ProductName", "Velmora Helper"},
      {L"OriginalFilename", "VelmoraHelper.exe"},
      {L"FileDescription", "Лаунчер Velmora Helper"},
      {L"LegalCopyright", "© 2026 Velmora"},
  };
  for (const auto& s : strings) EXPECT_EQ(version_string(block, s.name), s.expected) << narrow(s.name);
}

// An icon's pixels as 0xAARRGGBB, top row first.
std::vector<std::uint32_t> icon_pixels(HICON icon, int& width, int& height) {
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return {};
  BITMAP bitmap{};
  GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
  width = bitmap.bmWidth;
  height = bitmap.bmHeight;
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof format.bmiHeader;
  format.bmiHeader.biWidth = width;
  format.bmiHeader.biHeight = -height;
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
  HDC dc = GetDC(nullptr);
  const int rows = GetDIBits(dc, info.hbmColor, 0, height, pixels.data(), &format, DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  if (rows != height) return {};
  return pixels;
}

TEST(LauncherResources, IconGroupOneHoldsEverySizeDrawnAsTheLauncherMark) {
  ResourceModule file;
  ASSERT_TRUE(file.module) << "cannot map " << narrow(launcher_path()) << ": " << GetLastError();

  // The sizes stored, as the group directory lists them (0 stands for 256).
  HRSRC group = FindResourceW(file.module, MAKEINTRESOURCEW(1), reinterpret_cast<LPCWSTR>(RT_GROUP_ICON));
  ASSERT_TRUE(group);
  const auto* dir = static_cast<const std::uint8_t*>(LockResource(LoadResource(file.module, group)));
  ASSERT_TRUE(dir);
  const int count = dir[4] | dir[5] << 8;
  std::vector<int> sizes;
  for (int i = 0; i < count; ++i) sizes.push_back(dir[6 + 14 * i] == 0 ? 256 : dir[6 + 14 * i]);
  EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 40, 48, 64, 256}));

  // Each size loaded by id as the window class and the shell load it, then looked at: the
  // rounded corner is clear, the field above the mark is the launcher's background #0c0c0e,
  // and the foot of the V is the accent violet.
  for (int size : {16, 24, 32, 48, 256}) {
    HICON icon = static_cast<HICON>(LoadImageW(file.module, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
    ASSERT_TRUE(icon) << size;
    int width = 0, height = 0;
    const auto pixels = icon_pixels(icon, width, height);
    DestroyIcon(icon);
    ASSERT_EQ(width, size);
    ASSERT_EQ(height, size);
    ASSERT_FALSE(pixels.empty()) << size;
    const auto at = [&](double x, double y) {
      return pixels[static_cast<std::size_t>(y * size) * size + static_cast<std::size_t>(x * size)];
    };
    const auto alpha = [](std::uint32_t p) { return p >> 24; };
    const auto red = [](std::uint32_t p) { return (p >> 16) & 0xFF; };
    const auto green = [](std::uint32_t p) { return (p >> 8) & 0xFF; };
    const auto blue = [](std::uint32_t p) { return p & 0xFF; };
    EXPECT_EQ(alpha(at(0, 0)), 0u) << size;
    const std::uint32_t field = at(0.5, 0.16);
    EXPECT_EQ(alpha(field), 255u) << size;
    EXPECT_LE(red(field), 0x14u) << size;
    EXPECT_LE(green(field), 0x14u) << size;
    EXPECT_LE(blue(field), 0x16u) << size;
    const std::uint32_t mark = at(0.5, 0.66);
    EXPECT_EQ(alpha(mark), 255u) << size;
    EXPECT_GT(blue(mark), 0xC0u) << size;
    EXPECT_GT(blue(mark), red(mark)) << size;
    EXPECT_GT(red(mark), green(mark)) << size;
  }
}

TEST(LauncherResources, ManifestDeclaresPerMonitorDpiAsInvokerAndCommonControls) {
  ResourceModule file;
  ASSERT_TRUE(file.module);
  HRSRC found = FindResourceW(file.module, MAKEINTRESOURCEW(1), reinterpret_cast<LPCWSTR>(RT_MANIFEST));
  ASSERT_TRUE(found) << "no manifest of id 1";
  const std::string manifest(static_cast<const char*>(LockResource(LoadResource(file.module, found))),
                             SizeofResource(file.module, found));
  const struct {
    const char* text;
    bool present;
  } parts[] = {
      {R"(level="asInvoker")", true},
      {R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")", true},
      {R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)", true},
      // The code page element, plain or with a namespace prefix; its name alone may be in a comment.
      {"<activeCodePage", false},
      {":activeCodePage", false},
  };
  for (const auto& p : parts) EXPECT_EQ(manifest.find(p.text) != std::string::npos, p.present) << p.text;

  // The system's own reading of it: an activation context made from the file, asked for the
  // settings the loader applies to the process.
  ACTCTXW request{};
  request.cbSize = sizeof request;
  request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  const std::wstring path = launcher_path();
  request.lpSource = path.c_str();
  request.lpResourceName = MAKEINTRESOURCEW(1);
  HANDLE context = CreateActCtxW(&request);
  ASSERT_NE(context, INVALID_HANDLE_VALUE) << "the manifest does not make an activation context: " << GetLastError();
  const auto setting = [&](const wchar_t* ns, const wchar_t* name) {
    wchar_t value[128] = {};
    SIZE_T written = 0;
    if (!QueryActCtxSettingsW(0, context, ns, name, value, 128, &written)) return std::string("<none>");
    return narrow(value);
  };
  EXPECT_EQ(setting(L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness"),
            "PerMonitorV2, PerMonitor");
  EXPECT_EQ(setting(L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware"), "true/pm");
  ReleaseActCtx(context);
}

}  // namespace
#endif
