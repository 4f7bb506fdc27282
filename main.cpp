// lastwrite: prints a file's last-write time in local time, to the minute.
#include <windows.h>

#include <strsafe.h>

#include <cstdio>

// Formats the last-write time of hFile, in the active time zone's local time, as
// "MM/DD/YYYY  hh:mm" into lpszString, which holds dwSize characters with the
// terminator. Returns TRUE when the whole text was written; FALSE otherwise, with
// the buffer untouched unless the text itself did not fit.
BOOL GetLastWriteTime(HANDLE hFile, LPSTR lpszString, DWORD dwSize)
{
    FILETIME ftWrite{};
    if (!GetFileTime(hFile, nullptr, nullptr, &ftWrite))
        return FALSE;

    SYSTEMTIME stUTC{};
    if (!FileTimeToSystemTime(&ftWrite, &stUTC))
        return FALSE;

    SYSTEMTIME stLocal{};
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &stUTC, &stLocal))
        return FALSE;

    // Seconds and milliseconds are dropped, never rounded into the next minute.
    const HRESULT hr = StringCchPrintfA(lpszString, dwSize, "%02d/%02d/%d  %02d:%02d", stLocal.wMonth,
                                        stLocal.wDay, stLocal.wYear, stLocal.wHour, stLocal.wMinute);
    return hr == S_OK ? TRUE : FALSE;
}

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::puts("This sample takes a file name as a parameter");
        return 0;
    }

    // Read access for us, read sharing for others; an existing file only, so
    // nothing is ever created or truncated.
    HANDLE hFile = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        std::printf("CreateFile failed with %d\n", static_cast<int>(GetLastError()));
        return 0;
    }

    // The text is 17 characters, 18 for a five-digit year: 260 always holds it.
    char szTime[260];
    if (GetLastWriteTime(hFile, szTime, sizeof szTime))
        std::printf("Last write time is: %s\n", szTime);

    CloseHandle(hFile);
    return 0;
}
