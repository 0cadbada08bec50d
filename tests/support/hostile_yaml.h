// Subscription documents built to exhaust whatever reads them, and a way to run code under test
// on one of them without letting a missing bound hang or exhaust the test program.
//
//   for (const auto& doc : qz::testing::hostile_yaml_documents()) {
//     SCOPED_TRACE(doc.what);
//     auto outcome = qz::testing::run_bounded([&] { return describe(build(doc.text)); });
//     EXPECT_THAT(outcome, Optional(HasSubstr("订阅内容展开后过大")));
//   }
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qz::testing {

struct HostileYaml {
  std::string what;
  std::string text;  // A mapping at the top level, a few hundred bytes to a few hundred KiB.
};

// Alias bombs (sequences and mappings, several depths and widths, from about ten million nodes
// when expanded to far past any count; 1500 groups that share one list of 1000 members; 1000
// groups that share 1000 long names; a 0.7 MB subscription that stands for gigabytes of text; a long text repeated past the text
// bound with few nodes), an anchor whose node holds its own alias (as a merge key and as an
// item), and nesting that only its aliases take past the reader's own bound.
std::vector<HostileYaml> hostile_yaml_documents();

// `levels` anchors over a scalar, each a sequence (or a mapping) of `width` aliases of the one
// before; the last one under `key` of the top level.
std::string alias_bomb(int levels, int width, bool mappings, std::string_view key = "bomb");

// A chain of `levels` merge keys ("<<") from the top level down to a mapping that holds
// `external-controller-unix` and `deep: kept`; written in pieces of at most 30 nested mappings
// joined by aliases, so that neither the text's nesting nor its expansion is large.
std::string merge_chain(int levels);

// About 0.7 MB of subscription: three nodes, 320,000 zeros written down (so that the text writes
// many nodes itself) and a 200-character text shared 1000 times in a list that 19,000 aliases
// repeat: about 19 million nodes and 4 GB once written out.
std::string wide_alias_subscription();

// An honest subscription of `proxies` proxies and `groups` select groups that all share one
// list of the proxies through an alias; about 14 nodes per proxy written down.
std::string shared_list_subscription(int proxies, int groups);

// Runs `fn` in a child process and returns its text; nothing when the child did not answer
// within `limit` (it is killed then), ended without answering (a crash, or the memory bound of
// 2 GiB, which is not set in a sanitizer build) or threw. Lets a test show that an old fault is
// gone without hanging the suite on it: the fault comes back as an ended child, not a hang.
std::optional<std::string> run_bounded(const std::function<std::string()>& fn,
                                       std::chrono::seconds limit = std::chrono::seconds(90));

}  // namespace qz::testing
