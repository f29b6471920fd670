/*
 * Hashes the key's register words, high byte first, with SHA-256 and keeps four hex digits: word
 * 0x1234 adds bytes 0x12, 0x34.
 */
#include "session/key_fingerprint.h"

#include <QByteArray>
#include <QCryptographicHash>

std::string KeyFingerprint(std::span<const uint16_t> words) {
    QByteArray bytes;
    for (uint16_t w : words) {
        bytes.append(static_cast<char>(w >> 8));
        bytes.append(static_cast<char>(w & 0xFF));
    }
    const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    return digest.toHex().left(4).toStdString();
}
