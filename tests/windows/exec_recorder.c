/* A program for vwdctl.exe watch --exec: appends its arguments, each in
 * brackets, and the event's VWD_CODE and VWD_VALUE as one line to the file
 * that RECORDER_OUT names. "hang" as its first argument waits a minute,
 * "fail" ends it with exit code 3. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

int main(int argc, char** argv) {
  const char* path = getenv("RECORDER_OUT");
  FILE* out = fopen(path != NULL ? path : "recorder.txt", "a");
  if (out == NULL) return 2;
  for (int i = 1; i < argc; ++i) fprintf(out, "[%s]", argv[i]);
  fprintf(out, " %s=%s\n", getenv("VWD_CODE"), getenv("VWD_VALUE"));
  fclose(out);
  if (argc > 1 && strcmp(argv[1], "hang") == 0) Sleep(60000);
  return argc > 1 && strcmp(argv[1], "fail") == 0 ? 3 : 0;
}
