/*
 * Turns the difference between two adapter lists into events, matching whole identities. The
 * caller keeps `known` between calls, so each call reports only what changed since the one before.
 */
#include "serial/AdapterWatcher.h"

#include <algorithm>

namespace tamberlow {

std::vector<AdapterEvent> AdapterChanges(std::vector<AdapterIdentity>& known,
                                         const std::vector<AdapterIdentity>& now) {
    std::vector<AdapterEvent> events;
    const auto in = [](const std::vector<AdapterIdentity>& list, const AdapterIdentity& adapter) {
        return std::find(list.begin(), list.end(), adapter) != list.end();
    };
    for (const AdapterIdentity& adapter : known) {
        if (!in(now, adapter)) {
            events.push_back({AdapterChange::Gone, adapter, false});
        }
    }
    for (const AdapterIdentity& adapter : now) {
        if (!in(known, adapter)) {
            events.push_back({AdapterChange::Appeared, adapter, false});
        }
    }
    // Replaced only after both loops, which still compare against the old list.
    known = now;
    return events;
}

}  // namespace tamberlow
