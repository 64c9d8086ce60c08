// What Windows reads from the programs themselves: the version record that
// Explorer's Details tab and the Apps list show, and the manifest (long
// paths, no elevation), read back through the system's own calls.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Win32Text.h"

namespace {

// One row for each executable under test. Both tests walk the same table, but only the version
// test uses the description.
struct Program {
  const char* path;  // in the build tree
  const char* description;
};

const Program kPrograms[] = {
    {NIVELLUM_BINARY_DIR "/tools/nivellum-convert.exe", "Nivellum PNG and BMP converter"},
#ifdef NIVELLUM_WITH_APP
    {NIVELLUM_BINARY_DIR "/app/nivellum.com", "Nivellum monitor test generator"},
    {NIVELLUM_BINARY_DIR "/app/nivellum.exe", "Nivellum monitor test generator"},
#endif
};

// The eight hex digits in the key are a language (0x0809) and a code page (0x04E4, 1252). Strings
// stored under another pair are not found and come back empty, so the caller's comparison fails.
std::wstring StringValue(const std::vector<char>& record, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\080904E4\\") + name;
  if (!VerQueryValueW(record.data(), key.c_str(), &value, &length) || length == 0) return {};
  // The value points into the record's buffer, so it is copied up to its terminating null.
  return std::wstring(static_cast<const wchar_t*>(value));
}

TEST(ProgramResources, VersionRecord) {
  for (const Program& program : kPrograms) {
    SCOPED_TRACE(program.path);
    const std::wstring path = nivellum::win32::Widen(program.path);
    DWORD ignored = 0;
    // A size of 0 means failure. The assertion then ends the whole test, leaving later programs
    // unchecked.
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_NE(size, 0u) << "no version record";
    std::vector<char> record(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, record.data()));
    void* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(record.data(), L"\\", &fixed, &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
    EXPECT_EQ(info->dwFileVersionMS, (1u << 16) | 3u);
    EXPECT_EQ(info->dwFileVersionLS, (0u << 16) | 3u);
    EXPECT_EQ(StringValue(record, L"FileDescription"),
              nivellum::win32::Widen(program.description));
    EXPECT_EQ(StringValue(record, L"FileVersion"), L"1.3.0.3");
    EXPECT_EQ(StringValue(record, L"ProductName"), L"Nivellum");
  }
}

std::string Manifest(const std::wstring& path) {
  // Mapped as data, the program is read without running any of its code.
  const HMODULE module =
      LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return {};
  std::string text;
  // Type 24 is RT_MANIFEST, and ID 1 is the manifest used when a process is created.
  if (const HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
      found != nullptr) {
    const HGLOBAL loaded = LoadResource(module, found);
    const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    // Resource bytes carry no terminator, so the size comes from the resource. They must be copied
    // before FreeLibrary unmaps them.
    if (bytes != nullptr)
      text.assign(static_cast<const char*>(bytes), SizeofResource(module, found));
  }
  FreeLibrary(module);
  return text;
}

TEST(ProgramResources, ManifestAsksForLongPathsAndNoElevation) {
  for (const Program& program : kPrograms) {
    SCOPED_TRACE(program.path);
    const std::string manifest = Manifest(nivellum::win32::Widen(program.path));
    ASSERT_FALSE(manifest.empty()) << "no manifest";
    // A plain text search: even different spacing or quotes in the manifest would fail it.
    EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/"
                            "WindowsSettings\">true</longPathAware>"),
              std::string::npos);
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
  }
}

}  // namespace
