// redirect.h - the name opened while this thread's file I/O is redirected.
#ifndef QZJP2_PLATFORM_REDIRECT_H
#define QZJP2_PLATFORM_REDIRECT_H

namespace qz {

// What the file form of an operation, the file library or a codec module opens while a
// memory file or a codestream window is this thread's redirection: the redirection
// serves every open, so the name only has to be a name.
constexpr char kRedirectedFileName[] = "DUMMY";

}  // namespace qz

#endif
