// A report page printed to PDF on A4 by Qt's own PDF writer, for the desktop's "Save report".
#pragma once

#include <string>

#include "app/atomic_file.h"

// Lays the HTML page out on A4 pages and writes them to path as WriteFileReplacing does (a
// failure keeps an existing file; a new one gets the access asked for). Returns the number of
// pages; throws CPrivateException when it cannot write.
int WriteReportPdf(const std::string& html, const std::string& path,
                   FileAccess access = FileAccess::Shared);
