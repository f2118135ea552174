// Writes a manual page per exported function (section 3) from the reference comments of the
// public header, so that "man 3 move_abs" shows what the header says of move_abs, its group's
// rules and its declaration. Run by the build:
//     velk_man_pages HEADER OUT_DIR VERSION DATE
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The heading and rules shared by a run of functions. read_header keeps one current Group and
// copies it into each Function it finds, so a later "@}" does not reach back to them. An empty
// name means the function has no group, and page then leaves out the group section.
struct Group {
    std::string name;
    std::string text;
};

// One exported function as read_header found it. An empty comment means that no reference comment
// stood before the declaration, and main ends the run on it.
struct Function {
    std::string name;
    std::string declaration;  // as the header writes it, without the export macros
    std::string comment;      // the text of its reference comment
    Group group;
};

// The text of a /** ... */ comment: its lines without the leading " * ".
std::string comment_text(const std::string& comment) {
    std::string body = comment.substr(3, comment.size() - 5);
    std::istringstream in(body);
    std::string line;
    std::string text;
    while (std::getline(in, line)) {
        size_t at = line.find_first_not_of(' ');
        if (at != std::string::npos && line[at] == '*' && line.compare(at, 2, "*/") != 0) {
            line = line.substr(at + 1);
            // Only one space after the star goes, so deeper indentation survives. A line with five
            // spaces after its star keeps four, which is what paragraphs takes for code.
            if (!line.empty() && line[0] == ' ') line.erase(0, 1);
        } else if (at != std::string::npos) {
            line = line.substr(at);
        } else {
            line.clear();
        }
        text += line + "\n";
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // A comment of nothing but blanks gives npos here, and substr(npos) would throw, hence the
    // test below.
    size_t start = text.find_first_not_of(" \n");
    return start == std::string::npos ? "" : text.substr(start);
}

std::string remove_all(std::string text, const std::string& word) {
    // The search starts over after each removal until no match is left. An empty word would match
    // at once for ever, so the word must not be empty.
    for (size_t at; (at = text.find(word)) != std::string::npos;) text.erase(at, word.size());
    return text;
}

// The functions of the header, each with the comment right above it and its group.
std::vector<Function> read_header(const std::string& header) {
    std::vector<Function> functions;
    Group group;
    std::string pending;  // the last reference comment, until a declaration takes it
    size_t at = 0;
    while (at < header.size()) {
        // Both searches start from the same place and the nearer hit is handled first, so comments
        // and declarations are met in header order. That order is what ties a comment to the
        // declaration after it.
        size_t comment = header.find("/**", at);
        size_t declaration = header.find("VELKCOM_API int32_t", at);
        if (comment == std::string::npos && declaration == std::string::npos) break;
        if (comment != std::string::npos &&
            (declaration == std::string::npos || comment < declaration)) {
            // The search for the end starts after the three opening characters, so the piece
            // handed to comment_text has the five characters it needs.
            size_t end = header.find("*/", comment + 3);
            if (end == std::string::npos) break;
            std::string text = comment_text(header.substr(comment, end + 2 - comment));
            at = end + 2;
            // A group heading: for "@name Motion" and a further line, the line break is at 12 and
            // substr(6, 6) gives "Motion". The rest of the comment becomes the group's rules, in
            // force until the next "@name" or "@}".
            if (text.rfind("@name ", 0) == 0) {
                size_t line = text.find('\n');
                group.name = text.substr(6, line == std::string::npos ? line : line - 6);
                group.text = line == std::string::npos ? "" : text.substr(line + 1);
                pending.clear();
            } else if (text == "@{" || text == "@}") {
                if (text == "@}") group = Group{};
                pending.clear();
            } else {
                // A later comment replaces an earlier one that no declaration took, so only the
                // nearest one counts.
                pending = text;
            }
            continue;
        }
        size_t end = header.find(';', declaration);
        if (end == std::string::npos) break;
        std::string text = header.substr(declaration, end + 1 - declaration);
        text = remove_all(remove_all(text, "VELKCOM_API "), "VELKCOM_CALL ");
        // The continuation lines were aligned under the macros that are gone now.
        const size_t shift = std::string("VELKCOM_API VELKCOM_CALL ").size();
        std::string aligned;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // The first line stays as it is. Each further line loses up to 25 spaces, the length
            // of the two macros: an indent of 40 becomes 15, and one of 20 becomes 0 without
            // eating into the text.
            if (!aligned.empty()) line.erase(0, std::min(shift, line.find_first_not_of(' ')));
            aligned += (aligned.empty() ? "" : "\n") + line;
        }
        size_t open = aligned.find('(');
        // The name lies between the last space before the parenthesis and the parenthesis. In
        // "int32_t move_abs(" they are at 7 and 16, so eight characters from 8 on are taken.
        size_t name_start = aligned.rfind(' ', open) + 1;
        functions.push_back(
            {aligned.substr(name_start, open - name_start), aligned, pending, group});
        // A comment serves one declaration only. The next one without its own gets an empty
        // comment rather than its neighbour's.
        pending.clear();
        at = end + 1;
    }
    return functions;
}

// Text as roff reads it: backslashes and hyphens escaped, `code` in italics, no line taken
// for a request.
std::string roff(const std::string& text) {
    std::string out;
    bool italic = false;
    for (char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else if (c == '`') {
            // Backquotes work in pairs, the first switching to italics and the second back to
            // roman. The test after the loop closes an unpaired one, so that italics do not run on
            // into the rest of the page.
            out += italic ? "\\fR" : "\\fI";
            italic = !italic;
        } else {
            out += c;
        }
    }
    if (italic) out += "\\fR";
    std::string safe;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // A leading dot or apostrophe would make roff read the line as a request. The guard is
        // added in a second pass because the first would have escaped its backslash.
        if (!line.empty() && (line[0] == '.' || line[0] == '\'')) line = "\\&" + line;
        // Every line ends with a line break, so callers can append a request right after roff's
        // result.
        safe += line + "\n";
    }
    return safe;
}

// Paragraphs of a comment: blank lines part them, "- " starts a list item, lines indented by
// four spaces are code.
std::string paragraphs(const std::string& text) {
    std::string out;
    std::istringstream lines(text);
    std::string line;
    bool code = false;
    bool fresh = true;  // the next text starts a paragraph
    while (std::getline(lines, line)) {
        bool is_code = line.rfind("    ", 0) == 0;
        // The first line that is not indented by four, a blank one included, closes the code block
        // before it is handled itself.
        if (code && !is_code) {
            out += ".EE\n.in\n";
            code = false;
            fresh = true;
        }
        if (is_code) {
            if (!code) out += ".PP\n.in +4n\n.EX\n";
            code = true;
            out += roff(line.substr(4));
        } else if (line.empty()) {
            fresh = true;
        } else if (line.rfind("- ", 0) == 0) {
            out += ".IP \\(bu 2\n" + roff(line.substr(2));
            // Lines that follow the item without a blank line between them stay part of it, as no
            // .PP is written for them.
            fresh = false;
        } else {
            // The very first text gets no .PP, since the caller has just written the .SH or .TP
            // that it belongs to.
            if (fresh && !out.empty()) out += ".PP\n";
            fresh = false;
            size_t start = line.find_first_not_of(' ');
            out += roff(line.substr(start));
        }
    }
    if (code) out += ".EE\n.in\n";
    return out;
}

// What the comment says, tag by tag: the description, each @param, the @return.
struct Tagged {
    std::string description;
    std::vector<std::pair<std::string, std::string>> params;
    std::string returns;
};

Tagged split_comment(const std::string& comment) {
    Tagged tagged;
    std::vector<size_t> tags;
    // Only "@param " and "@return " split the comment. Any other @ stays in the text around it.
    for (size_t at = comment.find('@'); at != std::string::npos; at = comment.find('@', at + 1)) {
        if (comment.compare(at, 7, "@param ") == 0 || comment.compare(at, 8, "@return ") == 0)
            tags.push_back(at);
    }
    tagged.description = comment.substr(0, tags.empty() ? comment.size() : tags[0]);
    for (size_t i = 0; i < tags.size(); ++i) {
        // A piece runs to the next tag or the end of the comment, so text on later lines still
        // belongs to the tag before it.
        size_t end = i + 1 < tags.size() ? tags[i + 1] : comment.size();
        std::string piece = comment.substr(tags[i], end - tags[i]);
        while (!piece.empty() && (piece.back() == '\n' || piece.back() == ' ')) piece.pop_back();
        if (piece.rfind("@return ", 0) == 0) {
            tagged.returns = piece.substr(8);
        } else {
            std::string rest = piece.substr(7);
            size_t space = rest.find_first_of(" \n");
            tagged.params.emplace_back(rest.substr(0, space),
                                       space == std::string::npos ? "" : rest.substr(space + 1));
        }
    }
    return tagged;
}

// The first sentence, on one line, for the NAME section (and so for whatis and apropos).
std::string summary(const std::string& description) {
    std::string flat;
    // Line breaks become spaces first, so that a full stop at the end of a line is also found as
    // ". ".
    for (char c : description) flat += c == '\n' ? ' ' : c;
    size_t end = flat.find(". ");
    std::string sentence = end == std::string::npos ? flat : flat.substr(0, end + 1);
    while (!sentence.empty() && (sentence.back() == '.' || sentence.back() == ' '))
        sentence.pop_back();
    // The capital is lowered only before a small letter: "Moves the axis" becomes "moves the
    // axis", while a word such as "ID" keeps its capitals.
    if (sentence.size() > 1 && std::isupper(static_cast<unsigned char>(sentence[0])) &&
        std::islower(static_cast<unsigned char>(sentence[1])))
        sentence[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(sentence[0])));
    return sentence;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string page(const Function& f, const std::string& version, const std::string& date) {
    Tagged tagged = split_comment(f.comment);
    std::string out;
    out += ".TH " + upper(f.name) + " 3 \"" + date + "\" \"velkcom " + version +
           "\" \"VELKCOM Library Functions\"\n";
    // The hyphen passes through roff and comes out as "\-", the separator that whatis and apropos
    // look for in this section.
    out += ".SH NAME\n" + roff(f.name + " - " + summary(tagged.description));
    out += ".SH SYNOPSIS\n.nf\n.B #include <velkcom.h>\n.PP\n";
    out += "\\fB" + roff(f.declaration);
    // roff ends its text with a line break, and the return to roman goes just before it, so bold
    // covers all lines of the declaration and stops there.
    out.insert(out.size() - 1, "\\fR");
    out += ".fi\n.PP\nLink with\n.BR \\-lvelkcom .\n";
    out += ".SH DESCRIPTION\n" + paragraphs(tagged.description);
    for (const auto& [name, text] : tagged.params)
        out += ".TP\n.I " + name + "\n" + paragraphs(text);
    if (!tagged.returns.empty()) out += ".SH RETURN VALUE\n" + paragraphs(tagged.returns);
    if (!f.group.name.empty()) {
        out += ".SH \"" + upper(f.group.name) + "\"\n";
        out += "What holds for every function of this group:\n";
        out +=
            f.group.text.empty() ? "see\n.BR velkcom (3).\n" : ".PP\n" + paragraphs(f.group.text);
    }
    out += ".SH SEE ALSO\n.BR velkcom (3)\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: velk_man_pages HEADER OUT_DIR VERSION DATE\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream header;
    header << in.rdbuf();
    if (!in) {
        std::fprintf(stderr, "velk_man_pages: cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<Function> functions = read_header(header.str());
    for (const Function& f : functions) {
        // One function without a comment ends the run with status 1, which makes a missing
        // reference text show up in the build. Pages written before it stay in place.
        if (f.comment.empty()) {
            std::fprintf(stderr, "velk_man_pages: %s has no reference comment\n", f.name.c_str());
            return 1;
        }
        // The directory must exist already: ofstream creates the file but no directories, and the
        // test after writing then reports the path.
        std::string path = std::string(argv[2]) + "/" + f.name + ".3";
        std::ofstream out(path);
        out << page(f, argv[3], argv[4]);
        if (!out) {
            std::fprintf(stderr, "velk_man_pages: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
