// Remote session: the host and viewer sessions and what they are built from.
#pragma once
