#pragma once
// The placements of a drive's deleted files for their restores. A file's clusters are placed
// together with the other files of its date (as the scan rated them); a batch of restores
// places each date once and keeps it in the run's cache (Session::run).

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "base/scan_results.h"
#include "base/session.h"

namespace norvex {

template <class Placed>
struct KeptPlacements : RunCache::Entry {
  struct Group {
    std::vector<uint32_t> records;  // record_no of each member, ascending
    std::vector<Placed> placed;
  };
  std::map<double, Group> groups;
  // The drive's records with content by date: made once.
  bool indexed = false;
  std::map<double, std::vector<const FoundFileRecord*>> by_date;
};

// The placement of r: `place(members)` places the records of r's drive whose `date_of` equals
// r's (in record order) and gives one Placed per member. A default Placed when r is not among
// them. `key` tells one engine's placements from another's in the run's cache.
template <class Placed, class DateOf, class Place>
Placed kept_placement(Session& s, const void* key, const FoundFileRecord& r, DateOf date_of, Place place) {
  using Kept = KeptPlacements<Placed>;
  const double when = date_of(r);
  Kept local;
  Kept* kept = &local;
  if (s.run != nullptr) {
    kept = dynamic_cast<Kept*>(s.run->find(key, r.drive_letter));
    if (kept == nullptr) kept = &static_cast<Kept&>(s.run->put(key, r.drive_letter, std::make_unique<Kept>()));
  }
  auto it = kept->groups.find(when);
  if (it == kept->groups.end()) {
    if (!kept->indexed) {
      for (const FoundFileRecord& o : s.results.found.entries())
        if (o.drive_index == r.drive_index && o.drive_letter == r.drive_letter && o.size > 0)
          kept->by_date[date_of(o)].push_back(&o);
      kept->indexed = true;
    }
    std::vector<const FoundFileRecord*> members = kept->by_date[when];
    std::sort(members.begin(), members.end(),
              [](const FoundFileRecord* a, const FoundFileRecord* b) { return a->record_no < b->record_no; });
    typename Kept::Group g;
    for (const FoundFileRecord* o : members) g.records.push_back(o->record_no);
    g.placed = place(members);
    it = kept->groups.emplace(when, std::move(g)).first;
  }
  const typename Kept::Group& g = it->second;
  const auto at = std::lower_bound(g.records.begin(), g.records.end(), r.record_no);
  if (at == g.records.end() || *at != r.record_no) return {};
  const auto k = static_cast<std::size_t>(at - g.records.begin());
  return k < g.placed.size() ? g.placed[k] : Placed{};
}

}  // namespace norvex
