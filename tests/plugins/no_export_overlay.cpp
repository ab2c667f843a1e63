// A library named like a plug-in that exports no factory.

extern "C" int telmora_test_not_a_factory() { return 42; }
