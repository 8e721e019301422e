# Sourced by the benches that speak the latency bench's clip: its twelve sentences, as flite
# (slt) speaks them.
sentences=(
    "Good morning everyone." "Let us review the numbers for this quarter."
    "Thank you all for listening." "The meeting starts at nine."
    "Please send me the report today." "We need more time for testing."
    "The weather is nice this week." "I will call you tomorrow morning."
    "Our sales grew in the last year." "Can you share your screen please."
    "The team finished the project early." "See you next week."
)
