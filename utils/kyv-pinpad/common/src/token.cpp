/*
 * Turns a token's PIN-state bits into warning texts: bits 0x60000 give the locked text and then
 * the last-attempt text, and bits 0 give an empty list.
 */
#include "kyv_pinpad/common/token.hpp"

namespace kyv_pinpad::common::token {

std::vector<std::string_view> TokenFlags::warnings() const {
    std::vector<std::string_view> texts;
    if ((bits & kUserPinLocked) != 0) {
        texts.emplace_back("Token is locked");
    }
    if ((bits & kUserPinFinalTry) != 0) {
        texts.emplace_back("Last PIN attempt, supplying an incorrect user PIN will cause token to become locked");
    }
    if ((bits & kUserPinCountLow) != 0) {
        texts.emplace_back("Previous PIN attempt was wrong");
    }
    return texts;
}

}  // namespace kyv_pinpad::common::token
