// Values that carry credentials in every form a careless operator or a
// hostile environment may give them, for tests that look for leaks. Every
// piece of user information below contains "Zq9" and nothing else here does,
// so one search for kPlantedMarker in any output finds every leak.
#pragma once

#include <string>
#include <vector>

namespace dravik::test {

inline constexpr const char* kPlantedMarker = "Zq9";

/// Proxy values with user information. They cover what curl refuses with a
/// text that quotes the whole value ("Unsupported proxy syntax in '...'"),
/// passwords that hold "/", "#" or "?" (where curl and a simple parser split
/// the value and take a piece of the password for a host name), values that
/// are no URL at all, and plain failures to connect (port 1 on loopback).
inline std::vector<std::string> proxies_with_credentials() {
  return {
      "http://Zq9user:Zq9pass@127.0.0.1:1",
      "htp://Zq9user:Zq9pass@127.0.0.1:1",
      "http://Zq9user:Zq9pa/ss@127.0.0.1:1",
      "http://Zq9user:Zq9pa#ss@127.0.0.1:1",
      "http://Zq9user:Zq9pa?ss@127.0.0.1:1",
      "http://Zq9user:Zq9pa ss@127.0.0.1:1",
      "http://Zq9user:Zq9pa%ss@127.0.0.1:1",
      "http://Zq9user:Zq9pa%40ss@127.0.0.1:1",
      "http://Zq9user:Zq9pa@ss@127.0.0.1:1",
      "http://Zq9user:Zq9pass@",
      "http://Zq9user:Zq9pass@[::1",
      "http://Zq9user:Zq9pass@127.0.0.1:99999",
      "Zq9user:Zq9pass@127.0.0.1:1",
      "http:Zq9user:Zq9pass@127.0.0.1:1",
      "socks5h://Zq9user:Zq9pass@127.0.0.1:1",
      "http://Zq9user@127.0.0.1:1",
      "http://:Zq9pass@127.0.0.1:1",
  };
}

}  // namespace dravik::test
