#!/usr/bin/env python3
"""Login refusals end to end: a final result code ends the program with its
text printed; any other code makes the client try the next server quietly."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab, wait_until  # noqa: E402


def case_final_login_failure_ends_program(build):
    # (code, text of the login result table)
    for code, text in [("02", "Group is unavailable now!"), ("11", "Beyond max online member number!")]:
        with Lab(build) as L:
            L.relays[0].fail(code)
            L.index.set_body("g7", L.relay_list())
            c = L.clients[0].start("g7", "u7", "pw7")
            status = c.process.wait_exit(30)
            assert status == 0, (code, status, c.process.stderr()[-2000:])
            assert "Login failed!\n%s\n" % text in c.stdout(), (code, c.stdout())
            assert "Login Success!" not in c.stdout(), (code, c.stdout())
            assert not L.relays[1].received("Register"), code


def case_other_login_failure_tries_next_server(build):
    with Lab(build) as L:
        r1, r2 = L.relays
        r1.fail("07", count=100)
        L.index.set_body("g8", L.relay_list())
        c = L.clients[0].start("g8", "u8", "pw8")
        wait_until("a Register at r2", lambda: r2.received("Register"), 60)
        assert r1.sent("AuthResult"), "r1 never refused"
        assert all(a.fields[1] == "Fail" and a.fields[4] == "07" for a in r1.sent("AuthResult"))
        c.process.wait_output(r"Login Success!", 15)
        assert "Login failed" not in c.stdout(), c.stdout()
        assert c.interrupt() == 0


CASES = {
    "final_login_failure_ends_program": (case_final_login_failure_ends_program, 120),
    "other_login_failure_tries_next_server": (case_other_login_failure_tries_next_server, 120),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES))
