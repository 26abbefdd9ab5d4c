// Which names the user routes accept for an account.
#pragma once

#include <string_view>

namespace solbrane {

// False when `name` holds one of the 21 refused characters: ' ! ? " @ { } [ ] ( ) = + ~ & ` ^ %
// ¨ (U+00A8) $ ° (U+00B0) and the full stop. The text is read as UTF-8 characters, so a letter
// whose encoding merely contains the byte 0xA8 or 0xB0 is allowed.
bool compliesWithNameRule(std::string_view name);

}  // namespace solbrane
