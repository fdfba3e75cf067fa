"""What the running event loop's exception handler is given while a block runs."""

import asyncio
import gc


class Reports:
    """Takes over the running loop's exception handler while the block runs. The garbage of the
    block is collected at its end, before the handler is given back: asyncio speaks of a task as
    it goes ("Task exception was never retrieved")."""

    def __enter__(self):
        self.loop = asyncio.get_running_loop()
        self.contexts = []
        self.loop.set_exception_handler(lambda _, context: self.contexts.append(context))
        return self

    def __exit__(self, *exc_info):
        gc.collect()
        self.loop.set_exception_handler(None)

    def about(self, exception):
        return [context["message"] for context in self.contexts if context.get("exception") is exception]
