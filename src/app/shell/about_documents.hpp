#pragma once
// The six documents shown under "Über Orvens Kelvara", compiled into the program.
#include <span>

namespace kelvara {

struct AboutDocument {
    const char* title;
    const char* text;
};

std::span<const AboutDocument> about_documents();

}  // namespace kelvara
