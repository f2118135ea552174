// The topics of velkctl mqtt, all under velkcom/: a machine's own (velkcom/<machine>/state,
// .../axis/<n>/status, .../cmd/<verb>), the notices of senders that are gone
// (velkcom/sender/<name>, their wills) and the places answers may go to.
#pragma once

#include <string>

namespace velkctl::mqtt {

// A machine's name: 1 to 64 letters, digits, '-', '_' or '.', and neither "sender" nor
// "reply", whose topics have another use. False with the reason in `why`.
bool valid_machine_name(const std::string& name, std::string* why);
// A sender's name, as its commands carry it: the same characters, 1 to 64 of them.
bool valid_sender_name(const std::string& name);

struct MachineTopics {
    std::string state;     // velkcom/<machine>/state
    std::string commands;  // velkcom/<machine>/cmd/+, the subscription
    std::string axis_status(int axis) const;
    // The verb of one of this machine's command topics; empty for any other topic.
    std::string verb_of(const std::string& topic) const;

    std::string root;  // velkcom/<machine>/
};

MachineTopics machine_topics(const std::string& machine);

// Every sender's notice: velkcom/sender/+.
extern const char kSenderNotices[];
// The sender a notice on velkcom/sender/<name> is about; empty for any other topic.
std::string sender_of_notice(const std::string& topic);

// Answers go to the response topic a command names, unless it is one that others take for a
// command, a sender's notice or a machine's own topic: only velkcom/reply/... is open below
// velkcom/. No wildcards, nothing that begins with '$'. False with the reason in `why`.
bool response_topic_allowed(const std::string& topic, std::string* why);

}  // namespace velkctl::mqtt
