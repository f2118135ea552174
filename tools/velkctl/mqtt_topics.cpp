/*
 * Builds a machine's topic names and takes incoming topics apart again, and decides which names
 * and response topics are acceptable. Names are restricted to characters that cannot split a topic
 * level or act as a wildcard, which the building and the parsing both rely on. All functions work
 * on their arguments alone.
 */
#include "mqtt_topics.h"

#include <cctype>

namespace velkctl::mqtt {

namespace {

constexpr size_t kMaxName = 64;
constexpr size_t kMaxResponseTopic = 256;
const char kRoot[] = "velkcom/";
const char kSenderRoot[] = "velkcom/sender/";
const char kReplyRoot[] = "velkcom/reply/";

bool name_characters(const std::string& name) {
    if (name.empty() || name.size() > kMaxName) return false;
    // The cast matters: isalnum is undefined for negative values, which a plain char above 127 may
    // have.
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            return false;
    return true;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    // A text shorter than the prefix compares unequal, so no length check is needed.
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// The header's extern declaration gives this const external linkage; by itself it would be visible
// only here.
const char kSenderNotices[] = "velkcom/sender/+";

bool valid_machine_name(const std::string& name, std::string* why) {
    std::string problem;
    if (!name_characters(name))
        problem = "1 to 64 letters, digits, '-', '_' or '.'";
    else if (name == "sender" || name == "reply")
        problem = "velkcom/" + name + "/ has another use";
    if (why) *why = problem;
    return problem.empty();
}

bool valid_sender_name(const std::string& name) {
    return name_characters(name);
}

MachineTopics machine_topics(const std::string& machine) {
    MachineTopics t;
    t.root = kRoot + machine + "/";
    t.state = t.root + "state";
    t.commands = t.root + "cmd/+";
    return t;
}

std::string MachineTopics::axis_status(int axis) const {
    return root + "axis/" + std::to_string(axis) + "/status";
}

std::string MachineTopics::verb_of(const std::string& topic) const {
    std::string prefix = root + "cmd/";
    if (!starts_with(topic, prefix)) return "";
    std::string verb = topic.substr(prefix.size());
    // A further level is no verb: "cmd/jog/x" gives an empty string. An unknown verb is returned
    // as it stands.
    return verb.find('/') == std::string::npos ? verb : "";
}

std::string sender_of_notice(const std::string& topic) {
    if (!starts_with(topic, kSenderRoot)) return "";
    // sizeof counts the terminating zero, hence the -1: 15 characters are cut, and
    // "velkcom/sender/panel-1" gives "panel-1".
    std::string name = topic.substr(sizeof kSenderRoot - 1);
    return valid_sender_name(name) ? name : "";
}

bool response_topic_allowed(const std::string& topic, std::string* why) {
    std::string problem;
    // The empty case must come first, since topic[0] is read further down.
    if (topic.empty() || topic.size() > kMaxResponseTopic)
        problem = "a response topic has 1 to 256 characters";
    else if (topic.find_first_of("+#") != std::string::npos)
        problem = "a response topic has no wildcards";
    else if (topic[0] == '$')
        problem = "a response topic does not begin with '$'";
    else if (starts_with(topic, kRoot) && !starts_with(topic, kReplyRoot))
        problem = "below velkcom/ answers go only to velkcom/reply/...";
    for (char c : topic)
        if (static_cast<unsigned char>(c) < 0x20)
            problem = "a response topic has no control characters";
    if (why) *why = problem;
    return problem.empty();
}

}  // namespace velkctl::mqtt
