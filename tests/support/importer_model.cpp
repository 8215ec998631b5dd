#include "tests/support/importer_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

namespace zor::testing {

namespace {

// One begin or end as the importer queues it.
struct Event {
    double ts = 0;
    std::string name;
    std::string key;    // name and arguments: what the importer tells frames apart by
    std::size_t slice;  // the sample the file meant it for
};

// What one thread's events became.
struct Outcome {
    bool opened_alone = false;
    bool closed_by_own_end = false;
    double opened = 0;
    std::optional<double> closed;
};

std::string key_of(const nlohmann::json& event) {
    std::string key = event.value("name", std::string("(unnamed)"));
    if (event.contains("args")) key += " " + event.at("args").dump();
    return key;
}

// The importer's walk over one thread's two queues.
// `outcomes` is indexed by slice less `base`.
void walk(std::deque<Event> begins, std::deque<Event> ends, std::size_t base,
          std::vector<Outcome>& outcomes) {
    std::vector<const Event*> stack;
    std::vector<Event> opened;  // keeps the begun events alive for the stack
    opened.reserve(begins.size());
    while (!begins.empty() || !ends.empty()) {
        bool take_begin =
            ends.empty() ||
            (!begins.empty() &&
             (begins.front().ts < ends.front().ts ||
              (begins.front().ts == ends.front().ts && begins.front().key == ends.front().key)));
        if (take_begin) {
            opened.push_back(begins.front());
            begins.pop_front();
            Outcome& o = outcomes[opened.back().slice - base];
            o.opened_alone = stack.empty();
            o.opened = opened.back().ts;
            stack.push_back(&opened.back());
            continue;
        }
        // Among the ends at the front's time, one that matches the top of the stack by key,
        // else by name, is taken first.
        if (!stack.empty()) {
            auto same_time = [&](std::size_t i) { return ends[i].ts <= ends.front().ts; };
            bool swapped = false;
            for (std::size_t i = 1; i < ends.size() && same_time(i) && !swapped; ++i) {
                if (ends[i].key == stack.back()->key) swapped = (std::swap(ends[0], ends[i]), true);
            }
            for (std::size_t i = 1; i < ends.size() && same_time(i) && !swapped; ++i) {
                if (ends[i].name == stack.back()->name)
                    swapped = (std::swap(ends[0], ends[i]), true);
            }
        }
        Event end = ends.front();
        ends.pop_front();
        if (stack.empty() || stack.back()->name != end.name) continue;  // dropped
        Outcome& o = outcomes[stack.back()->slice - base];
        o.closed = end.ts;
        o.closed_by_own_end = stack.back()->slice == end.slice;
        stack.pop_back();
    }
}

}  // namespace

ImportCheck speedscope_import(const std::string& json) {
    ImportCheck check;
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& e) {
        ADD_FAILURE() << "not JSON: " << e.what();
        return check;
    }
    // Per thread, in file order; an end belongs to the latest begin of its thread still open.
    struct Thread {
        std::vector<const nlohmann::json*> events;
    };
    std::map<std::pair<std::uint64_t, std::uint64_t>, Thread> threads;
    for (const auto& event : doc.at("traceEvents")) {
        const std::string ph = event.at("ph");
        if (ph == "B" || ph == "E" || ph == "X") {
            threads[{event.at("pid"), event.at("tid")}].events.push_back(&event);
        }
    }
    for (const auto& [id, thread] : threads) {
        double first = std::numeric_limits<double>::max();
        for (const auto* e : thread.events) first = std::min(first, e->at("ts").get<double>());
        std::vector<Event> begins, ends, x_events;
        std::vector<double> x_durations;
        std::vector<std::size_t> unmatched;  // slices begun and not yet ended, in file order
        const std::size_t base = check.slices;
        for (const auto* e : thread.events) {
            const std::string ph = e->at("ph");
            Event ev{e->at("ts").get<double>() - first, e->value("name", ""), key_of(*e), 0};
            if (ph == "B") {
                ev.slice = check.slices++;
                unmatched.push_back(ev.slice);
                begins.push_back(ev);
            } else if (ph == "E") {
                if (unmatched.empty()) continue;
                ev.slice = unmatched.back();
                unmatched.pop_back();
                ends.push_back(ev);
            } else {
                ev.slice = check.slices++;
                x_events.push_back(ev);
                x_durations.push_back(e->value("dur", 0.0));
            }
        }
        // Complete events: in time order, the longer first at one time, then as written; their
        // begins and ends go after the explicit ones before the (stable) sort by time.
        std::vector<std::size_t> order(x_events.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            if (x_events[a].ts != x_events[b].ts) return x_events[a].ts < x_events[b].ts;
            return x_durations[a] > x_durations[b];
        });
        for (std::size_t i : order) {
            begins.push_back(x_events[i]);
            Event end = x_events[i];
            end.ts = x_events[i].ts + x_durations[i];
            ends.push_back(end);
        }
        auto by_time = [](const Event& a, const Event& b) { return a.ts < b.ts; };
        std::stable_sort(begins.begin(), begins.end(), by_time);
        std::stable_sort(ends.begin(), ends.end(), by_time);

        std::vector<Outcome> outcomes(check.slices - base);
        walk(std::deque<Event>(begins.begin(), begins.end()),
             std::deque<Event>(ends.begin(), ends.end()), base, outcomes);
        for (const Outcome& o : outcomes) {
            if (o.opened_alone && o.closed_by_own_end) continue;
            ++check.misplaced;
            if (check.examples.size() < 5) {
                check.examples.push_back(
                    "thread " + std::to_string(id.second) + " slice at " +
                    std::to_string(o.opened) + (o.opened_alone ? "" : " opened inside another") +
                    (o.closed ? (o.closed_by_own_end ? "" : " closed by another's end")
                              : " never closed"));
            }
        }
    }
    return check;
}

}  // namespace zor::testing
