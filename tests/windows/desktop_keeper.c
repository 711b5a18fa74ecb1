/* Holds Wine's desktop for the length of a test run. Wine starts its desktop
 * process (explorer.exe /desktop) on the first call that needs a window
 * driver (a MessageBeep will do), from the process that made the call, and
 * that process's Unix standard error stays open in it for as long as any
 * other program of the Wine server is on the desktop. Started from a test,
 * it would keep CTest's pipe open after the test had ended. This program,
 * started with its standard error on /dev/null before the suites, makes the
 * call first and stays on the desktop, so that the desktop process is its
 * own and lives until the run ends it. */
#include <stdio.h>
#include <windows.h>

int main(void) {
  if (GetDesktopWindow() == NULL) return 1;
  puts("desktop ready");
  fflush(stdout);
  Sleep(INFINITE);
  return 0;
}
