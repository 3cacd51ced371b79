#pragma once
// The stream for every text built in memory. A plain std::ostringstream swallows an allocation
// failure while its buffer grows: it only sets its badbit, ignores everything written afterwards and
// hands back the text so far, cut short. Here the failure propagates as the std::bad_alloc it was
// (Python MemoryError), so a text comes back whole or not at all.

#include <ios>
#include <new>
#include <sstream>
#include <string>

namespace orvanta {

class TextStream : public std::ostringstream {
public:
    TextStream() { exceptions(std::ios_base::badbit); }

    // The whole text; a stream that failed without an exception raises too.
    std::string text() const {
        if (fail()) {
            throw std::bad_alloc();
        }
        return str();
    }
};

}  // namespace orvanta
