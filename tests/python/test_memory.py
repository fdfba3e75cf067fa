"""What one object keeps from run to run: nothing of an answer once its session is cleared."""

import subprocess
import sys
import textwrap
from pathlib import Path

HERE = Path(__file__).parent
ANSWER_BYTES = 100 * 1024
MEASURED_RUNS = 40

# Run in a process of its own, so that the heap holds this program's allocations only. The heap in
# use (glibc's count over all arenas, mmapped blocks included) is read after a few runs that let
# every cache reach its size, then after many more.
PROGRAM = textwrap.dedent("""
    import asyncio, json, sys
    sys.path.insert(0, sys.argv[1])
    from fakes.model_server import ServerThread
    from heap import heap_in_use
    from _tolvane_sdk import TolvaneNative

    SIZE, RUNS, WARM = int(sys.argv[2]), int(sys.argv[3]), 5
    IR = json.dumps({"name": "agent", "modelConfig": [{"defaultConfig": {
        "model": {"type": "openai", "modelName": "m"},
        "prompt": {"type": "literal", "value": "Answer."}}}]})
    words = "".join(f"word{i % 97} " for i in range(SIZE // 7))
    chunks = [words[at:at + 4096] for at in range(0, len(words), 4096)]
    chunks[0] = "[response_text]" + chunks[0]
    chunks[-1] += "[/response_text]"

    async def main():
        server = ServerThread()
        try:
            agent = TolvaneNative(IR)
            agent.set_openai_driver("k", server.url + "/v1")
            for run in range(WARM + RUNS):
                if run == WARM:
                    before = heap_in_use()
                server.script({"chat": {"text": chunks, "finish_reason": "stop"}})
                await asyncio.wait_for(agent.run("go", None), 30)
                agent.clear_session()
            print(heap_in_use() - before)
        finally:
            server.stop()

    asyncio.run(main())
""")


def test_one_object_run_many_times_keeps_no_answer():
    done = subprocess.run(
        [sys.executable, "-c", PROGRAM, str(HERE), str(ANSWER_BYTES), str(MEASURED_RUNS)],
        capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    growth = int(done.stdout.split()[-1])
    # Keeping a copy of each answer grows the heap by ANSWER_BYTES a run; allocator slack and the
    # fake server's own objects stay far below a quarter of that.
    assert growth < MEASURED_RUNS * ANSWER_BYTES // 4, growth
