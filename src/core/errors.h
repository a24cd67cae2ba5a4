// The failure kinds that callers must tell apart. Each carries the system's own message text.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrune {

// The general kind: an operation could not do its work.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A general run-time failure ("positions_get failed: ...").
class RuntimeError : public Error {
public:
    using Error::Error;
};

// Bad input: an oversize or malformed frame, text that is not JSON, a non-numeric field.
class ValueError : public Error {
public:
    using Error::Error;
};

// A socket or stream failure, carrying the operating system's text.
class OSError : public Error {
public:
    using Error::Error;
};

// The peer closed the connection ("socket closed").
class ConnectionError : public OSError {
public:
    using OSError::OSError;
};

// A socket read or write outlived its time-out. Distinct from every other failure: readers
// treat it as "no frame yet".
class TimeoutError : public OSError {
public:
    using OSError::OSError;
};

// An event-loop stream ended before an exact read was complete; a normal end of a connection.
class EndOfStream : public Error {
public:
    using Error::Error;
};

}  // namespace kestrune
