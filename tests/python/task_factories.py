"""The task factories an event loop may make the module's callback tasks with, as rows of a test:
the default one and, where Python has it (3.12 and later), the eager one, which runs a task's
first step inside create_task(). Request the `task_factory` fixture (conftest.py) for a test's
loop to use each in turn; a test the eager factory cannot apply to parametrizes it indirectly
with `rows(eager_cannot_apply="why")`."""

import asyncio

import pytest

EAGER = getattr(asyncio, "eager_task_factory", None)


class ProgramsTask(asyncio.Task):
    """A program's own kind of task, which a factory of its own makes: its cancel() is Python's,
    as a program's override would be."""

    def cancel(self, *args, **kwargs):
        return super().cancel(*args, **kwargs)


def programs_factory(loop, coroutine, **options):
    return ProgramsTask(coroutine, loop=loop, **options)


def rows(eager_cannot_apply=None, every=False):
    """The factories as parameters of `task_factory`; a row that cannot run says why. With
    `every`, also a program's factory of a Task subclass, and the eager factory of one."""
    if EAGER is None:
        eager_marks = [pytest.mark.skip(reason="this Python has no eager task factory")]
    elif eager_cannot_apply:
        eager_marks = [pytest.mark.skip(reason=eager_cannot_apply)]
    else:
        eager_marks = []
    found = [pytest.param(None, id="default factory"),
             pytest.param(EAGER, id="eager factory", marks=eager_marks)]
    if every:
        eager_subclass = EAGER and asyncio.create_eager_task_factory(ProgramsTask)
        found += [pytest.param(programs_factory, id="a Task subclass"),
                  pytest.param(eager_subclass, id="eager, a Task subclass", marks=eager_marks)]
    return found
