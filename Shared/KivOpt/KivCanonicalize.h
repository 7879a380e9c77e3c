// Canonical form of a name (artist, album, track) so that spellings of one name sort and
// group together: "The Quiet Hours", "Quiet Hours, The" and "quiet hours" are one name.
// Behind the SQL collation LUMIVAST and the SQL function CANONIZE.
//
// The fast paths (kept key prefixes, forms built only as far as a comparison needs) are
// held to the literal rules by random differential tests against a plain reference
// (tests/CanonicalReference.h).
#pragma once

#include <cstddef>
#include <string>

// Appends the canonical form of text (UTF-8, length bytes, need not end with a zero byte)
// to output. False, with output unchanged, for a null text or one holding a character
// beyond Latin-1 or malformed UTF-8. Re-entrant; logs nothing.
bool CanonicalizeText(const char* text, std::size_t length, std::string& output);

// Negative, zero or positive as first sorts before, with or after second. Null before
// present, empty before non-empty, then by canonical form; texts that cannot be
// canonicalised sort after all others, in byte order. Reads no byte beyond the lengths and
// stops at the first difference of the canonical forms. Allocates once per thread (the
// first bytes of the forms of the texts it met lately, 256 KiB, and 512 KiB more once it
// compares texts of over 44 bytes; without that memory it compares as well, only slower)
// and for texts longer than a few hundred bytes.
int CompareCanonical(const char* first, std::size_t firstLength, const char* second,
                     std::size_t secondLength);

// Appends text (UTF-8, length bytes, up to a zero byte) with its letters in one case, for
// a search that ignores case and accents: ASCII as it is (SQL LIKE ignores its case), a
// Latin-1 letter folded as the canonical form folds it ("Ö" and "ö" to "o"), any other
// letter in small letters (simple Unicode case mapping: "Г" to "г"). False, with output
// unchanged, for a null text or malformed UTF-8. Behind the SQL function SEARCHLIKE.
bool FoldTextForSearch(const char* text, std::size_t length, std::string& output);
