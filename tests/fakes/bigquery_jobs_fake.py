#!/usr/bin/python3
"""A BigQuery fake whose jobs run until they are cancelled.

The scripted fake of https_fake.py, except for jobs that a client cancels
(POST /bigquery/v2/projects/P/jobs/J/cancel): the cancel is answered at
once, and every later GET of that job answers it DONE without an error, as
a load job does that completed before the cancellation reached it (its
table made). GETs of jobs not cancelled are answered from the script.

Command line and files: as https_fake.py.
"""

import re

from https_fake import HttpsFake, main

JOB = re.compile(r"/bigquery/v2/projects/([^/]+)/jobs/([^/]+?)(/cancel)?")


class JobsFake(HttpsFake):
    def __init__(self, directory):
        super().__init__(directory)
        self.cancelled = set()

    def answer(self, request):
        match = JOB.fullmatch(request["path_only"])
        if match:
            project, job, cancel = match.groups()
            reference = {"projectId": project, "jobId": job}
            if cancel and request["method"] == "POST":
                with self.lock:
                    self.cancelled.add(job)
                return {"status": 200, "json": {"kind": "bigquery#jobCancelResponse",
                                                "job": {"jobReference": reference, "status": {"state": "RUNNING"}}}}
            with self.lock:
                ended = job in self.cancelled
            if ended and request["method"] == "GET":
                return {"status": 200, "json": {"jobReference": reference, "status": {"state": "DONE"}}}
        return super().answer(request)


if __name__ == "__main__":
    main(JobsFake)
