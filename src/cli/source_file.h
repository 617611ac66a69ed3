// Loading an input: the driver reads each input whole into a SourceFile, the record
// that every reader takes (defined with the reader form in icon/icon_entry.h).
#pragma once

#include "icon/icon_entry.h"

// Creates the record for `path`, links it after `previous`, reads the file whole
// into it and returns it. On any failure prints "file read error: <path>" and ends
// the process with status 99.
SourceFile* load_source(SourceFile* previous, const char* path);
