// A short, stable name for the network key that says which key a unit holds without giving it
// away: for reports, logs and journals that must not hold the key itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// The first four hex digits (lower case) of the SHA-256 of the key's bytes as they go over the
// wire (each register's high byte first).
std::string KeyFingerprint(std::span<const uint16_t> words);
