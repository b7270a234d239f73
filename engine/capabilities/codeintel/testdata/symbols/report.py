import os
from typing import List


class Report:
    def __init__(self, rows):
        self.rows = rows

    @property
    def size(self):
        return len(self.rows)


@cached
def build(rows: List[int]) -> Report:
    report = Report(rows)
    report.render()
    return report
