"""What every check written in Python shares (the interop checks and the system
tests): the status that CTest takes as a skip, and how a check gathers its failures
so that one run reports every failing case."""

import sys

SKIPPED = 77  # CTest's SKIP_RETURN_CODE for these checks


class Failures:
    """Collects what went wrong, so that one run reports every failing case."""

    def __init__(self):
        self.messages = []

    def expect(self, condition, case, message):
        if not condition:
            self.messages.append(f"{case}: {message}")
        return condition

    def run_case(self, case, check, *arguments):
        """Runs one case; a reader that gives up on tarve's file fails that case alone."""
        try:
            check(*arguments)
        except Exception as error:  # pylint: disable=broad-except
            self.messages.append(f"{case}: {type(error).__name__}: {error}")

    def finish(self):
        """Ends the check: every failure printed, and status 1 if there was one."""
        for message in self.messages:
            print(f"FAILED {message}")
        sys.exit(1 if self.messages else 0)
