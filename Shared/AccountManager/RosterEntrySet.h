// The roster entries in their order: state class (1 counts as 0), active before inactive,
// then the name without ASCII case. Of entries that compare equal the first inserted stays.
#pragma once

#include <set>
#include <string>

#include "Shared/AccountManager/KivRosterImem.h"

struct RosterEntryOrder {
  static int StateClass(int state) { return state == KivRosterImem::kAskedByBoth ? KivRosterImem::kMutual : state; }
  static int CompareNames(const std::string& a, const std::string& b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
      const int ca = Fold(static_cast<unsigned char>(a[i]));
      const int cb = Fold(static_cast<unsigned char>(b[i]));
      if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  }
  bool operator()(const KivRosterImem& a, const KivRosterImem& b) const {
    const int sa = StateClass(a.State);
    const int sb = StateClass(b.State);
    if (sa != sb) return sa < sb;
    if (a.Active != b.Active) return a.Active;
    return CompareNames(a.Name, b.Name) < 0;
  }

 private:
  static int Fold(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }
};

class RosterEntrySet : public std::set<KivRosterImem, RosterEntryOrder> {};
