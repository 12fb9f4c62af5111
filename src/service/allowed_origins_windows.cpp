#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "service/allowed_origins.h"

namespace quillane::service {
namespace {

// A multi-string rather than values numbered 1, 2, ...: one value, written whole by Group Policy
// (the ADMX multiText element) or by one "reg add", so a service starting meanwhile never reads
// half a list, and an administrator removes the list by removing one value.
constexpr const wchar_t* policyKey = L"Software\\Policies\\quillane";
constexpr const wchar_t* policyValue = L"AllowedOrigins";
constexpr const char* source = "HKLM\\Software\\Policies\\quillane\\AllowedOrigins";

std::string utf8(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr, nullptr);
    }
    return result;
}

std::string errorText(LSTATUS status) {
    if (status == ERROR_UNSUPPORTED_TYPE) return "not a multi-string value (REG_MULTI_SZ)";
    return "registry error " + std::to_string(status);
}

}  // namespace

std::optional<OriginList> administratorOriginList() {
    DWORD size = 0;
    LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, policyKey, policyValue, RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;  // neither key nor value: no list
    std::vector<wchar_t> strings(size / sizeof(wchar_t) + 2, L'\0');
    if (status == ERROR_SUCCESS) {
        size = static_cast<DWORD>(strings.size() * sizeof(wchar_t));
        status = RegGetValueW(HKEY_LOCAL_MACHINE, policyKey, policyValue, RRF_RT_REG_MULTI_SZ, nullptr, strings.data(), &size);
    }
    if (status != ERROR_SUCCESS) return OriginList{source, {}, errorText(status)};

    // Strings end at each L'\0'; the list at an empty string (the buffer ends in two of them).
    OriginList list{source, {}, {}};
    for (const wchar_t* string = strings.data(); *string != L'\0'; string += std::wcslen(string) + 1) {
        list.entries.push_back(utf8(string));
    }
    return list;
}

}  // namespace quillane::service
