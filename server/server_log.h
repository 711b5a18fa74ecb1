#ifndef TRAXCOMM_SERVER_SERVER_LOG_H_
#define TRAXCOMM_SERVER_SERVER_LOG_H_

namespace voltward {

// Writes one line to standard error: a time stamp ("%m/%d/%y %H:%M:%S"),
// "voltwardd:" and the formatted message. Lines of different threads never
// mix. Messages are cut at 1,000 characters.
void LogLine(const char* format, ...)
#if defined(__MINGW_PRINTF_FORMAT)
    // MinGW: the C99 printf it is built with (%zu), not the system's.
    __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)))
#elif defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Quiet logging drops every line (tests of the parts that log).
void SetLogQuiet(bool quiet);

}  // namespace voltward

#endif  // TRAXCOMM_SERVER_SERVER_LOG_H_
