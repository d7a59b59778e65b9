// Resolution of the user's file specification into a search mask and a directory prefix.
#pragma once

#include <cstdint>

#include "short_text.h"

// Queries the attribute word of a name; returns the low 8 bits of the DOS error code.
std::uint8_t PathAttributes(const ShortText& name, std::uint16_t& attributes);

// True when the text is empty or ends with ":" or "\".
bool EndsWithDelimiter(const ShortText& text);

// True with mask and prefix set; false when the specification cannot be resolved, with the
// outputs as the rules leave them and in LastDosError why: the query's code (2 for a name that
// is not there), or 3 for a name too long to be asked about. On success the prefix is empty or
// ends with ":" or "\".
bool ResolveFileSpec(ShortText fileSpec, ShortText& mask, ShortText& prefix);
