// Lexical path operations on '/'-separated paths (no file system access).
#ifndef TULM_BASE_PATH_H_
#define TULM_BASE_PATH_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace tulm::path {

// The shortest equivalent path: "//" collapsed, "." dropped, ".." resolved
// ("/.." is "/", a relative "a/../.." is ".."), no trailing "/", "" is ".".
std::string Clean(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result ("" when all
// are empty).
std::string Join(std::initializer_list<std::string_view> elems);
// The last element ("." for "", "/" for "/"), trailing slashes ignored.
std::string Base(std::string_view p);
// Everything but the last element, cleaned.
std::string Dir(std::string_view p);
bool IsAbs(std::string_view p);

}  // namespace tulm::path

#endif  // TULM_BASE_PATH_H_
