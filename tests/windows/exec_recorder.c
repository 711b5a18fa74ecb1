/* A program for vwdctl.exe watch --exec: appends its arguments, each in
 * brackets, and the event's VWD_CODE and VWD_VALUE as one line to a file of
 * its own: RECORDER_OUT (default "recorder.txt") with "." and this process's
 * id behind it. "hang" as its first argument waits a minute, "fail" ends it
 * with exit code 3.
 *
 * The programs of two events run at once, and two processes appending to
 * one file under Wine were seen to lose a line: each run writes its own. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

int main(int argc, char** argv) {
  const char* path = getenv("RECORDER_OUT");
  char line[4096];
  size_t used = 0;
  for (int i = 1; i < argc && used < sizeof line; ++i) {
    int n = snprintf(line + used, sizeof line - used, "[%s]", argv[i]);
    if (n < 0) return 2;
    used += (size_t)n;
  }
  if (used < sizeof line) {
    int n = snprintf(line + used, sizeof line - used, " %s=%s\n", getenv("VWD_CODE"),
                     getenv("VWD_VALUE"));
    if (n < 0) return 2;
    used += (size_t)n;
  }
  if (used >= sizeof line) return 2;
  char name[MAX_PATH];
  int named = snprintf(name, sizeof name, "%s.%lu", path != NULL ? path : "recorder.txt",
                       (unsigned long)GetCurrentProcessId());
  if (named < 0 || (size_t)named >= sizeof name) return 2;
  HANDLE out = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, NULL);
  if (out == INVALID_HANDLE_VALUE) return 2;
  DWORD written = 0;
  BOOL ok = WriteFile(out, line, (DWORD)used, &written, NULL);
  CloseHandle(out);
  if (!ok || written != used) return 2;
  if (argc > 1 && strcmp(argv[1], "hang") == 0) Sleep(60000);
  return argc > 1 && strcmp(argv[1], "fail") == 0 ? 3 : 0;
}
