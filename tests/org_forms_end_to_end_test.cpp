// The ORG line as both commands see it, with the real assembler: which forms
// the variants rewrite, vorska's warning when none is taken, and
// vorska-check's verdict on each.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace vorska {
namespace {

using testing::CommandResult;
using testing::TempDir;

// Both commands' standard error is compared with these exact words, so vorska and vorska-check
// have to keep one wording; changing it in either one fails the test here.
constexpr const char* no_org_warning =
    "no line has ORG as its first word followed by a blank or a tab, so both assemblies ran at "
    "the same origin and the module marks nothing";

// One small program, after its first lines.
constexpr const char* program_body =
    "entry:\tjr start\n"
    "\tds 14\n"
    "start:\tld hl,msg\n"
    "\tret\n"
    "msg:\tdb \"A\",0\n";

// A row with check_status 2 needs other_form_line of 0 or more, because the text expected from
// vorska-check is cut out of vorska's warning.
struct OrgForm {
    const char* name;
    const char* head;        // the lines before the program
    int other_form_line;     // named in the warning; 0 none; -1 no warning at all
    int check_status;        // vorska-check's exit status
    const char* check_text;  // in its report (status 0 or 1) or on its standard error (2)
    const char* stays = "";  // vorska's warning when its ORG line takes no effect, after "f.a: "
};

// Each row is built by vorska and then checked by vorska-check in the same directory, so both
// verdicts concern one f.a. The expectations don't stop the loop; the row's name in their messages
// tells which form failed.
TEST(OrgForms, WarningOfVorskaAndVerdictOfTheCheck)
{
    const OrgForm forms[] = {
        {"plain ORG", "\tORG #8000\n", -1, 0, "f.a relocates: every checked page matches"},
        {"lower case, tab", "\torg\t#8000\n", -1, 0, "f.a relocates"},
        {"label before ORG", "base:\tORG #8000\n", 1, 2, no_org_warning},
        {"ORG# without a blank", "\tORG#8000\n", 1, 2, no_org_warning},
        {"ORG( without a blank", "; origin\n\tORG(#8000)\n", 2, 2, no_org_warning},
        {"no ORG at all", "", 0, 2, no_org_warning},
        {"ORG only in a comment", "; ORG #8000 would go here\n", 0, 2, no_org_warning},
        {"ORG only in a string", "\tjr entry\n\tds 14\n\tdb \" ORG #8000\"\n", 0, 2,
         no_org_warning},
        {"ORG in a disabled branch, then the real one", "\tIF 0\n\tORG 0\n\tENDIF\n\tORG #8000\n",
         -1, 1,
         "the origin does not move with the ORG line (line 2): label entry stays at 0x8000 at "
         "pages 0x01-0x03, 0x7F-0x80, 0xFF\n",
         "the origin does not move with the ORG line (line 2): label entry stays at 0x8000"},
        {"ORG only in a disabled branch", "\tIF 0\n\tORG #8000\n\tENDIF\n", -1, 1,
         "(line 2): label entry stays at 0x0000 at pages 0x01-0x03, 0x7F-0x80, 0xFF\n",
         "the origin does not move with the ORG line (line 2): label entry stays at 0x0000"},
        {"ORG in the branch a constant switches off",
         "CPM EQU 0\n\tIF CPM\n\tORG #0100\n\tELSE\n\tORG #8000\n\tENDIF\n", -1, 1,
         "checking f.a: 22 bytes at origin 0x8000 as its labels show",
         "the origin does not move with the ORG line (line 3): label entry stays at 0x8000"},
    };
    for (const OrgForm& form : forms) {
        TempDir dir;
        testing::write_text(dir.path / "f.a", std::string(form.head) + program_body);

        // Standard error goes to a file of its own, so that the warning is compared whole and
        // apart from the build's output.
        const CommandResult build = testing::run_in(
            dir.path,
            testing::shell_quote(testing::vorska_binary().string()) + " f.a 2>build_stderr.txt",
            testing::tools_dir().string());
        EXPECT_EQ(build.status, 1) << form.name;
        // The program takes 2 + 14 + 3 + 1 + 2 = 22 bytes and the longest head adds 26, so one
        // size line fits every row.
        EXPECT_EQ(build.output.rfind("ZMAC finish\n\nSize of code is 0100 bytes\n", 0), 0U)
            << form.name << "\n"
            << build.output;
        EXPECT_TRUE(build.output.ends_with(" bytes\n\nOk!\n\n")) << form.name << build.output;
        std::string warning;
        if (form.other_form_line >= 0) {
            warning = std::string("vorska: warning: f.a: ") + no_org_warning;
            if (form.other_form_line > 0) {
                warning +=
                    "; line " + std::to_string(form.other_form_line) + " holds ORG in another form";
            }
            warning += "\n";
        }
        std::string stays;
        // This warning is separate from the one above: here an ORG line was taken but moved no
        // label, so these rows have -1 for the other.
        if (*form.stays != '\0') {
            stays = std::string("vorska: warning: f.a: ") + form.stays +
                    ", so the module marks no byte that depends on it\n";
        }
        EXPECT_EQ(testing::read_text(dir.path / "build_stderr.txt"), warning + stays) << form.name;

        const CommandResult check = testing::run_in(
            dir.path,
            testing::shell_quote(testing::check_binary().string()) + " f.a 2>check_stderr.txt",
            testing::tools_dir().string());
        EXPECT_EQ(check.status, form.check_status) << form.name << "\n" << check.output;
        const std::string errors = testing::read_text(dir.path / "check_stderr.txt");
        // When the check can't run, its report is empty and the reason is on standard error.
        // Cutting at "f.a: " drops vorska's own prefix; with an empty warning, substr would throw.
        if (form.check_status == 2) {
            EXPECT_EQ(check.output, "") << form.name;
            // The same words as vorska's warning, naming the same line.
            EXPECT_EQ(errors, "vorska-check: " + warning.substr(warning.find("f.a: ")))
                << form.name;
        } else {
            EXPECT_EQ(errors, "") << form.name;
            // A fragment is enough here, so a row names just the part of the report that sets its
            // form apart.
            EXPECT_NE(check.output.find(form.check_text), std::string::npos) << form.name << "\n"
                                                                             << check.output;
        }
    }
}

}  // namespace
}  // namespace vorska
